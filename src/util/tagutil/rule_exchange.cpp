// The rule exchange with the collector: "set"/"put" of the local rules,
// "get" of the collector's, and the adoption of what it answers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <thread>

#include "lib/lang/pack/pack_type.h"
#include "lib/lang/pack/param_pack.h"
#include "lib/lang/value/value_type.h"
#include "lib/util/fd/unique_fd.h"
#include "util/tagutil/rule_values.h"
#include "util/tagutil/tag_rules.h"

namespace morvia::tagutil {

using result::Error;
using result::Status;

namespace {

std::shared_ptr<pack::ParamPack> newRulePack(const RuleChannel& ch, const RuleChannel::Identity& id) {
  auto p = std::make_shared<pack::ParamPack>();
  p->Id = kTagRulePackId;
  p->Pcode = id.pcode;
  p->Oid = id.oid;
  p->Time = ch.Now();
  return p;
}

Status writeAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

void TagRules::TagRuleSend(const TagConfig& c, int reset) {
  if (!channel_) return;
  auto id = channel_->Identified();
  if (!id) return;
  auto p = newRulePack(*channel_, *id);
  p->PutString("cmd", reset == 1 ? "put" : "set");
  p->Put("data", TagConfigToValue(c));
  channel_->Send(std::move(p));
}

void TagRules::TagRuleSync() {
  if (!channel_) return;
  auto id = channel_->Identified();
  if (!id) return;
  auto p = newRulePack(*channel_, *id);
  p->PutString("cmd", "get");
  channel_->Send(std::move(p));
}

Status TagRules::TagRuleDecode(const std::string& path, const pack::ParamPack& p, logger::Logger& log) {
  auto data = p.Get("data");
  if (!data || data->GetValueType() == value::VALUE_NULL) return Error{"Data Field NULL"};
  auto map = p.GetMap("data");
  if (!map) return Error{"Data Field is not a map"};
  auto config = TagConfigFromValue(*map);
  if (!config) return config.error();
  if (ConfigDigest(*config) == ConfigHash()) return {};

  auto text = EmitTagConfig(*config);
  if (!text) return text.error();
  // Written aside and renamed, so the file check never installs half a file.
  std::string server = path + ".server";
  std::string tmp = server + ".tmp";
  {
    fd::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!f) return Error::FromErrno("open " + tmp);
    if (auto st = writeAll(f.Get(), *text, tmp); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
    if (::close(f.Release()) != 0) {
      ::unlink(tmp.c_str());
      return Error::FromErrno("close " + tmp);
    }
  }
  if (std::rename(tmp.c_str(), server.c_str()) != 0) {
    auto e = Error::FromErrno("rename " + tmp + " " + server);
    ::unlink(tmp.c_str());
    return e;
  }
  log.Println("TagRuleReceive", "TagRuleDecode Complete");
  return {};
}

void TagRules::TagRuleReceive(const std::string& path, logger::Logger& log, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    try {
      std::shared_ptr<pack::Pack> p = channel_ ? channel_->Receive(std::chrono::seconds(1)) : nullptr;
      if (!p) {
        if (!channel_) std::this_thread::sleep_for(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (p->GetPackType() != pack::PACK_PARAMETER) continue;
      const auto& param = static_cast<const pack::ParamPack&>(*p);
      if (param.Id != kTagRulePackId) continue;
      if (auto st = TagRuleDecode(path, param, log); !st) log.Println("TagRuleDecode", st.error().message);
    } catch (const std::exception& e) {
      log.Println("TagRuleDecode", e.what());
    }
  }
}

}  // namespace morvia::tagutil
