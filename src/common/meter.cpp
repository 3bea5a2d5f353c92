/*
 * Builds a tag-count pack that reports one agent unit and queues it under the session's identity.
 */
#include "common/meter.h"

#include "lib/lang/value/decimal_value.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::common {

std::shared_ptr<pack::TagCountPack> buildMeterPack(int64_t pcode, int32_t oid) {
  auto p = std::make_shared<pack::TagCountPack>();
  p->Category = "meter";
  p->Pcode = pcode;
  p->Oid = oid;
  p->Time = dateutil::Now();
  p->PutTag("mtype", "NPM");
  p->PutTag("munit", "agent");
  p->Data->Put("units", std::make_shared<value::DecimalValue>(1));
  return p;
}

bool SendMeterPack() {
  auto& sm = secure::GetSecurityMaster();
  // Both ids are read once, so the values checked for zero are the very ones put into the pack.
  int64_t pcode = sm.PCODE();
  int32_t oid = sm.OID();
  if (pcode == 0 || oid == 0) return false;
  return secure::Send(secure::NET_SECURE_HIDE, buildMeterPack(pcode, oid), false);
}

}  // namespace morvia::common
