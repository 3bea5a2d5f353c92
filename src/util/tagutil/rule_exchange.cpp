// The rule exchange with the collector: "set"/"put" of the local rules,
// "get" of the collector's, and the adoption of what it answers.
#include <exception>
#include <thread>

#include "lib/lang/pack/pack_type.h"
#include "lib/lang/pack/param_pack.h"
#include "lib/lang/value/value_type.h"
#include "lib/metrics/metrics.h"
#include "lib/util/safefile/safe_file.h"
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
  // The time is taken from the channel's clock, not from the system clock directly.
  p->Time = ch.Now();
  return p;
}

}  // namespace

// Without a channel or an identity the rules are silently not sent, and nothing here queues them
// for later.
void TagRules::TagRuleSend(const TagConfig& c, int reset) {
  if (!channel_) return;
  auto id = channel_->Identified();
  if (!id) return;
  auto p = newRulePack(*channel_, *id);
  // Only 1 selects "put"; any other value of reset gives "set".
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
  // A received set whose digest equals ConfigHash() ends here as a success, so no file is written
  // for it.
  if (ConfigDigest(*config) == ConfigHash()) return {};

  // The text is complete before the file is touched, so a set that cannot be emitted leaves an
  // earlier ".server" file as it was.
  auto text = EmitTagConfig(*config);
  if (!text) return text.error();
  // Written aside and renamed, so the file check never installs half a file.
  if (auto st = safefile::WriteAside(path + ".server", *text, 0666); !st) return st;
  log.Println("TagRuleReceive", "TagRuleDecode Complete");
  return {};
}

// The stop flag is read once per turn, so a caller that sets it must allow for the current receive
// wait and the pause after it.
void TagRules::TagRuleReceive(const std::string& path, logger::Logger& log, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    try {
      std::shared_ptr<pack::Pack> p = channel_ ? channel_->Receive(std::chrono::seconds(1)) : nullptr;
      if (!p) {
        // Without a channel there is no receive to wait in, so this sleep keeps the loop from
        // spinning.
        if (!channel_) std::this_thread::sleep_for(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // The cast below is valid only for parameter packs, so this test must come first.
      if (p->GetPackType() != pack::PACK_PARAMETER) continue;
      const auto& param = static_cast<const pack::ParamPack&>(*p);
      // A parameter pack with another id has already been taken from the channel and is dropped
      // here.
      if (param.Id != kTagRulePackId) continue;
      if (auto st = TagRuleDecode(path, param, log); !st) {
        log.Println("TagRuleDecode", st.error().message);
        metrics::GetCounter("morvia_tag_rule_failures_total").Inc();
      }
    } catch (const std::exception& e) {
      // An exception costs only the current pack: it is logged and counted like an error status,
      // and the loop goes on.
      log.Println("TagRuleDecode", e.what());
      metrics::GetCounter("morvia_tag_rule_failures_total").Inc();
    }
  }
}

}  // namespace morvia::tagutil
