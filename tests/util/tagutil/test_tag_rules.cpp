/*
 * Drives TagRules with a real rule file in a temporary directory and a channel held in memory.
 * Rules travel two ways: an edited file is picked up by TagRuleFileCheck and sent out, and a pack
 * from the collector goes through TagRuleDecode into a ".server" file beside the rule file.
 * Decoding alone changes no rules in force; the next file check has to adopt the ".server" file.
 * The last test hands a finished TagConfig to TagRuleLoad and looks at its effect on a Scanner.
 */
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/lang/pack/param_pack.h"
#include "lib/lang/pack/sm_ping_pack.h"
#include "lib/lang/value/null_value.h"
#include "util/procinfo/child.h"
#include "util/tagutil/line_logger.h"
#include "util/tagutil/rule_values.h"
#include "util/tagutil/tag_rules.h"

using namespace morvia;
using namespace morvia::tagutil;
using namespace std::chrono_literals;
using morvia::testing::LineLogger;
namespace fs = std::filesystem;

namespace {

// The collector session seen from the rule exchange: what goes out is kept,
// what comes in is queued by the test.
class TestChannel : public RuleChannel {
 public:
  // Not guarded by mu_, so change it only while no other thread is using the channel.
  bool identified = true;
  // The pair is seen again as Pcode 77 and Oid 5 in the packs sent.
  std::optional<Identity> Identified() const override {
    return identified ? std::optional(Identity{77, 5}) : std::nullopt;
  }
  // A fixed clock lets the tests compare the Time of a pack exactly.
  int64_t Now() const override { return 1234; }
  void Send(std::shared_ptr<pack::Pack> p) override {
    std::lock_guard lk(mu_);
    // The cast is unchecked, so this channel is only good for senders that send nothing but
    // parameter packs.
    sent_.push_back(std::static_pointer_cast<pack::ParamPack>(p));
  }
  std::shared_ptr<pack::Pack> Receive(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    // The predicate covers a pack queued before the wait began as well as spurious wakeups; a null
    // pointer means that nothing came in time.
    if (!cv_.wait_for(lk, timeout, [&] { return !in_.empty(); })) return nullptr;
    auto p = in_.front();
    in_.pop_front();
    return p;
  }
  void Deliver(std::shared_ptr<pack::Pack> p) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Returns a copy of the list, so a test can walk it without the lock while packs are still being
  // sent. The packs themselves are shared.
  std::vector<std::shared_ptr<pack::ParamPack>> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  // Guards both queues, since Receive may run on another thread than Deliver and Sent.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<pack::Pack>> in_;
  std::vector<std::shared_ptr<pack::ParamPack>> sent_;
};

struct RuleDir {
  fs::path dir, file;
  RuleDir() {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/mv_rules_XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir / "tagrule.yaml";
  }
  ~RuleDir() { fs::remove_all(dir); }
  // The temporary stream is closed at the end of the statement, so the content is on file before
  // the next check reads it. Old content is truncated first.
  void Write(const std::string& body) const { std::ofstream(file) << body; }
  // The name under which TagRuleDecode leaves a rule set for the next file check.
  std::string Server() const { return file.string() + ".server"; }
};

// Builds a collector answer to "get". A null c leaves the "data" entry out altogether, which is
// how the tests produce an answer without rules.
std::shared_ptr<pack::ParamPack> answer(const TagConfig* c) {
  auto p = std::make_shared<pack::ParamPack>();
  p->Id = 600;
  p->PutString("cmd", "get");
  if (c) p->Put("data", TagConfigToValue(*c));
  return p;
}

}  // namespace

TEST(TagRuleFileCheck, ChangesAreReturnedAndSentOnce) {
  RuleDir d;
  TestChannel ch;
  TagRules rules(&ch);
  // No file: unchanged, nothing sent.
  auto none = rules.TagRuleFileCheck(d.file.string(), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  d.Write("processRegEx: [nginx]\n");
  auto first = rules.TagRuleFileCheck(d.file.string(), 1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->ProcessRegEx, std::vector<std::string>{"nginx"});
  // The hash in force is that of the parsed rules, not of the file's bytes.
  EXPECT_EQ(rules.ConfigHash(), ConfigDigest(**first));
  ASSERT_EQ(ch.Sent().size(), 1u);
  auto put = ch.Sent()[0];
  EXPECT_EQ(put->Id, 600);
  EXPECT_EQ(put->Pcode, 77);
  EXPECT_EQ(put->Oid, 5);
  EXPECT_EQ(put->Time, 1234);
  EXPECT_EQ(put->Keys(), (std::vector<std::string>{"cmd", "data"}));
  // The first rules loaded go out as "put"; later changes go out as "set".
  EXPECT_EQ(put->GetString("cmd"), "put");
  EXPECT_EQ(*TagConfigFromValue(*put->GetMap("data")), **first);

  // Saved unchanged: nothing; edited: "set".
  d.Write("processRegEx: [nginx]\n");
  EXPECT_FALSE(rules.TagRuleFileCheck(d.file.string(), 0)->has_value());
  d.Write("processRegEx: [redis]\n");
  EXPECT_TRUE(rules.TagRuleFileCheck(d.file.string(), 0)->has_value());
  ASSERT_EQ(ch.Sent().size(), 2u);
  EXPECT_EQ(ch.Sent()[1]->GetString("cmd"), "set");

  // Not valid YAML: an error once, then the same content is not retried.
  std::string hashBefore = rules.ConfigHash();
  d.Write("processRegEx: [unclosed\n");
  EXPECT_FALSE(rules.TagRuleFileCheck(d.file.string(), 0).ok());
  // The digest of the refused content is remembered, so this check reports "no change" and not a
  // second error.
  EXPECT_FALSE(rules.TagRuleFileCheck(d.file.string(), 0)->has_value());
  // A refused file leaves the rules in force as they were.
  EXPECT_EQ(rules.ConfigHash(), hashBefore);

  // Deleted: the read fails once.
  fs::remove(d.file);
  EXPECT_FALSE(rules.TagRuleFileCheck(d.file.string(), 0).ok());
  EXPECT_FALSE(rules.TagRuleFileCheck(d.file.string(), 0)->has_value());

  // Without an identity nothing is sent, but the rules still load.
  ch.identified = false;
  d.Write("processRegEx: [mysql]\n");
  // The file is new again after the deletion, so it counts as a change even though the send is
  // skipped.
  EXPECT_TRUE(rules.TagRuleFileCheck(d.file.string(), 0)->has_value());
  EXPECT_EQ(ch.Sent().size(), 2u);
  rules.TagRuleSync();
  EXPECT_EQ(ch.Sent().size(), 2u);
  ch.identified = true;
  rules.TagRuleSync();
  ASSERT_EQ(ch.Sent().size(), 3u);
  // A sync only asks: its pack has no "data" entry.
  EXPECT_EQ(ch.Sent()[2]->Keys(), std::vector<std::string>{"cmd"});
  EXPECT_EQ(ch.Sent()[2]->GetString("cmd"), "get");
}

// Another user who can write next to the rule file plants ".server" links
// (to a secret they want sent to the collector) and a ".server.tmp" link (to
// a file they want overwritten): neither is followed.
TEST(TagRuleFileCheck, PlantedLinksAreNeitherInstalledNorWrittenThrough) {
  RuleDir d;
  TestChannel ch;
  TagRules rules(&ch);
  d.Write("processRegEx: [nginx]\n");
  // Loads real rules first, which accounts for the one pack that the later counts expect.
  ASSERT_TRUE(rules.TagRuleFileCheck(d.file.string(), 0).ok());
  const fs::path secret = d.dir / "secret.yaml";
  std::ofstream(secret) << "processRegEx: [the-secret]\n";
  fs::create_symlink(secret, d.Server());
  auto checked = rules.TagRuleFileCheck(d.file.string(), 0);
  EXPECT_FALSE(checked.ok());
  // symlink_status looks at the link itself; a plain exists would follow it and report on the
  // secret. The refused link has to be gone, not merely ignored.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.Server())));
  EXPECT_FALSE(fs::is_symlink(d.file));
  EXPECT_EQ(ch.Sent().size(), 1u);  // the secret never went out

  // A hard link to someone else's file is not ours alone either.
  fs::create_hard_link(secret, d.Server());
  // The test's own user owns this file, so ownership cannot give it away; what differs is that it
  // has two names.
  EXPECT_FALSE(rules.TagRuleFileCheck(d.file.string(), 0).ok());
  EXPECT_EQ(ch.Sent().size(), 1u);

  const fs::path victim = d.dir / "victim";
  std::ofstream(victim) << "precious\n";
  fs::create_symlink(victim, d.Server() + ".tmp");
  TagConfig other;
  other.ProcessRegEx = {"redis"};
  LineLogger log;
  // The planted link must not block the exchange either: the new rules are still written, just not
  // through the link.
  ASSERT_TRUE(rules.TagRuleDecode(d.file.string(), *answer(&other), log).ok());
  std::string text;
  std::getline(std::ifstream(victim), text);
  EXPECT_EQ(text, "precious");
  EXPECT_FALSE(fs::is_symlink(d.Server()));
  // Shows that the refusals left no lasting state behind: a proper ".server" file is adopted as
  // usual.
  auto adopted = rules.TagRuleFileCheck(d.file.string(), 0);
  ASSERT_TRUE(adopted.ok() && adopted->has_value());
  EXPECT_EQ((*adopted)->ProcessRegEx, std::vector<std::string>{"redis"});
}

// If the digest and the rules came from separate reads, a save in between would pair the digest of
// one version with the rules of the other, and later checks would see no change.
TEST(TagRuleFileCheck, EditsDuringChecksPairDigestWithContent) {
  RuleDir d;
  TagRules rules;
  const std::string a = "processRegEx: [alpha]\n", b = "processRegEx: [beta, gamma]\n";
  // Written before the thread starts, so that no check can meet a missing file and return an
  // error.
  d.Write(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Replaced whole, the way editors save.
      fs::path tmp = d.dir / "tmp.yaml";
      std::ofstream(tmp) << (i % 2 ? a : b);
      // A rename swaps the file in one step, so a reader gets all of one text or all of the other;
      // the first round installs b, the next a.
      fs::rename(tmp, d.file);
    }
  });
  auto A = *ParseTagConfig(a), B = *ParseTagConfig(b);
  for (int i = 0; i < 300; ++i) {
    auto r = rules.TagRuleFileCheck(d.file.string(), 0);
    ASSERT_TRUE(r.ok()) << r.error().message;
    if (r->has_value()) {
      // Which of the two is read depends on timing; anything else would be a mixture.
      EXPECT_TRUE(**r == A || **r == B);
    }
  }
  stop = true;
  writer.join();
  (void)rules.TagRuleFileCheck(d.file.string(), 0);
  std::ifstream in(d.file);
  std::string now((std::istreambuf_iterator<char>(in)), {});
  // The writer has ended and one more check has run, so both hashes must now describe exactly the
  // bytes on disk.
  EXPECT_EQ(rules.FileHash(), MD5Hex(now));
  EXPECT_EQ(rules.ConfigHash(), ConfigDigest(*ParseTagConfig(now)));
}

TEST(TagRuleDecode, AdoptsOnlyADifferentRuleSet) {
  RuleDir d;
  TestChannel ch;
  TagRules rules(&ch);
  LineLogger log;
  d.Write("processRegEx: [nginx]\nappNameDefault: host_tag\n");
  auto loaded = rules.TagRuleFileCheck(d.file.string(), 0);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());

  // Equal to the rules in force: no file.
  EXPECT_TRUE(rules.TagRuleDecode(d.file.string(), *answer(&**loaded), log).ok());
  EXPECT_FALSE(fs::exists(d.Server()));

  // No data: an error, nothing written.
  auto st = rules.TagRuleDecode(d.file.string(), *answer(nullptr), log);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Data Field NULL");
  // An entry that is present but null is treated like a missing one.
  auto nullData = answer(nullptr);
  nullData->Put("data", value::NullValue::Instance());
  EXPECT_EQ(rules.TagRuleDecode(d.file.string(), *nullData, log).error().message, "Data Field NULL");
  EXPECT_FALSE(fs::exists(d.Server()));

  // A broken rule set is rejected as a whole.
  auto broken = answer(&**loaded);
  // Only this entry has the wrong type; the others are still good, and even so nothing may be
  // written.
  broken->GetMap("data")->PutString("processType", "oops");
  EXPECT_FALSE(rules.TagRuleDecode(d.file.string(), *broken, log).ok());
  EXPECT_FALSE(fs::exists(d.Server()));

  // A different one is written aside, readable, with 0666 less the umask,
  // and the next check installs it and echoes it with "set".
  TagConfig other = **loaded;
  other.ProcessRegEx = {"redis", "memcached"};
  other.AppName["shop"] = {{"nginx", "", "", "", "8080"}, {"", "web", "", "", ""}};
  // 0666 less 027 is 0640: read and write for the owner, read for the group, nothing for others.
  mode_t mask = umask(027);
  ASSERT_TRUE(rules.TagRuleDecode(d.file.string(), *answer(&other), log).ok());
  // The mask belongs to the whole process, so it is put back at once.
  umask(mask);
  ASSERT_TRUE(fs::exists(d.Server()));
  EXPECT_EQ(fs::status(d.Server()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(log.Has("TagRuleReceive", "TagRuleDecode Complete"));
  std::size_t before = ch.Sent().size();
  auto adopted = rules.TagRuleFileCheck(d.file.string(), 0);
  ASSERT_TRUE(adopted.ok() && adopted->has_value());
  EXPECT_EQ(**adopted, other);
  // Adoption uses the ".server" file up; if it stayed, later checks would meet it again.
  EXPECT_FALSE(fs::exists(d.Server()));
  ASSERT_EQ(ch.Sent().size(), before + 1);
  EXPECT_EQ(ch.Sent().back()->GetString("cmd"), "set");
}

TEST(TagRuleReceive, AppliesCollectorAnswersInTheBackground) {
  RuleDir d;
  TestChannel ch;
  TagRules rules(&ch);
  LineLogger log;
  std::atomic<bool> stop{false};
  // The thread uses d, ch, rules, log and stop by reference, so it has to be joined before any of
  // them goes away.
  std::thread receiver([&] { rules.TagRuleReceive(d.file.string(), log, stop); });

  ch.Deliver(std::make_shared<pack::SMPingPack>());  // not a parameter pack: dropped
  auto wrongId = answer(nullptr);
  wrongId->Id = 601;
  ch.Deliver(wrongId);
  // Packs are received in the order delivered and the good one comes last, so its file can only
  // appear after the three before it were passed over.
  ch.Deliver(answer(nullptr));  // logged
  TagConfig c;
  c.ProcessWhiteList = {"java"};
  ch.Deliver(answer(&c));
  // Bounds the wait, so a receiver that never writes the file fails the test instead of hanging
  // it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(d.Server()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  stop = true;
  // Joined before the file is read, so nothing can still be writing it.
  receiver.join();
  ASSERT_TRUE(fs::exists(d.Server()));
  std::ifstream in(d.Server());
  EXPECT_EQ(*ParseTagConfig(std::string((std::istreambuf_iterator<char>(in)), {})), c);
  EXPECT_TRUE(log.Has("TagRuleDecode", "Data Field NULL"));
}

TEST(TagRuleLoad, InstallsIntoTheScanner) {
  Scanner s("/proc");
  TagRules rules;
  LineLogger log;
  TagConfig c;
  // The open parenthesis is never closed, which makes this an invalid regular expression; all
  // three lists get it, to show how each one fails.
  c.ProcessRegEx = {"(bad"};
  c.ProcessWhiteList = {"(bad"};
  c.ProcessBlackList = {"(bad"};
  c.ProcessType = {{"mq", {"kafka"}}};
  c.AppNameDefault = "process_type";
  c.UntagOption["10.0.0.9"]["5432"] = "pg";
  std::map<std::string, std::map<std::string, std::string>> untag;
  LoadOptions opts;
  opts.cmdline = CmdlineOptions{0, -1};
  // Copies what the load hands over, so that the untag rules can be compared afterwards.
  opts.untag = [&](const auto& u) { untag = u; };

  morvia::testing::Child sleeper({"/bin/sleep", "100"}, "sleep");
  auto before = s.ProcessScan(sleeper.Pid(), "n", "", "", false, nullptr, log);
  ASSERT_TRUE(before.ok());
  // The scan before the load fills the cache. The load has to empty it, or results made under the
  // old rules would outlive them.
  EXPECT_EQ(s.CachedCount(), 1u);
  rules.TagRuleLoad(c, s, opts, log);
  EXPECT_EQ(s.CachedCount(), 0u);
  EXPECT_EQ(untag, c.UntagOption);
  EXPECT_EQ(s.TagName("nginx: worker"), "nginx: worker");  // invalid tag expression: none
  EXPECT_FALSE(s.CheckLists("anything").ok());              // invalid white list: nobody passes
  EXPECT_EQ(s.TypeOf("kafka"), "mq");
  EXPECT_TRUE(log.Has("TagRuleLoad-RegEx", "processRegEx"));
  EXPECT_TRUE(log.Has("TagRuleLoad-WhiteList", "processWhiteList"));
  EXPECT_TRUE(log.Has("TagRuleLoad", "New TagRuleLoad Complete"));
  auto after = s.ProcessScan(sleeper.Pid(), "n", "", "", false, nullptr, log);
  ASSERT_FALSE(after.ok());
  // The same process that passed before is now refused, which proves that the scan was made anew
  // under the new lists.
  EXPECT_EQ(after.error().message, "Check White List : sleep");

  // Command-line options: disabled unless 1.
  c.ProcessWhiteList.clear();
  rules.TagRuleLoad(c, s, opts, log);
  auto noCmd = s.ProcessScan(sleeper.Pid(), "n", "", "", false, nullptr, log);
  // The black list is still the invalid expression, so unlike a bad white list it keeps nobody
  // out.
  ASSERT_TRUE(noCmd.ok());
  EXPECT_EQ((*noCmd)->CmdLine, "");
  EXPECT_EQ((*noCmd)->AppName, "sleep");  // default "process_type"
  // A first value of 1 switches command lines on, and the reload is what makes the change take
  // effect.
  opts.cmdline = CmdlineOptions{1, 0};
  rules.TagRuleLoad(c, s, opts, log);
  EXPECT_EQ((*s.ProcessScan(sleeper.Pid(), "n", "", "", false, nullptr, log))->CmdLine, "/bin/sleep 100");
}
