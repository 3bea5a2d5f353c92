/*
 * Keeps a map from the private IPv4 and IPv6 addresses of EC2 network interfaces to a readable
 * label, refreshed by a background thread. Each round pages through every configured region,
 * merges the results and publishes a new map by swapping a pointer, so readers never see a
 * half-built one. A region that fails contributes its last good result. The free functions at the
 * end manage one instance per process: whichever factory succeeds first creates and starts it, and
 * lookups return null until then.
 */
#include "aws/aws_info.h"

#include <cstdio>
#include <cstdlib>

#include "aws/credentials.h"
#include "aws/ec2_client.h"
#include "aws/imds.h"
#include "lib/logger/empty_logger.h"

namespace morvia::aws {

using result::Error;
using result::Result;
using result::Status;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Explicit options win, then the EC2-specific endpoint variable, then the general one. An unset
// variable reads as empty, so it falls through to the next.
AwsInfoOptions withEnvironment(AwsInfoOptions o) {
  if (o.endpoint.empty()) o.endpoint = env("AWS_ENDPOINT_URL_EC2");
  if (o.endpoint.empty()) o.endpoint = env("AWS_ENDPOINT_URL");
  if (o.caFile.empty()) o.caFile = env("AWS_CA_BUNDLE");
  return o;
}

// Gives log_ a valid target even without a logger. Only the address is kept, so a caller's logger
// must outlive the AwsInfo.
logger::Logger& orEmpty(logger::Logger* log) {
  static logger::EmptyLogger none;
  return log ? *log : none;
}

}  // namespace

AwsInfo::AwsInfo(std::vector<std::string> regions, std::shared_ptr<CredentialSource> credentials,
                 const AwsInfoOptions& options, logger::Logger* log)
    : regions_(std::move(regions)), options_(withEnvironment(options)), log_(&orEmpty(log)) {
  // Reads regions_, as the parameter was moved from. Clients keep the configured order, which the
  // merge in Reload relies on.
  for (const auto& region : regions_) {
    svcs_.push_back(std::make_unique<Ec2Client>(region, options_.endpoint, options_.caFile, credentials));
  }
}

AwsInfo::~AwsInfo() {
  {
    std::lock_guard lk(stopMutex_);
    // Set under the mutex, so waitStop cannot miss it between testing the flag and going to sleep.
    // The join still waits for a request in progress to return.
    stop_ = true;
  }
  stopCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<AwsInfo>> AwsInfo::WithKeys(const std::string& accessKeyId,
                                                   const std::string& secretAccessKey,
                                                   const std::string& regions, const AwsInfoOptions& options,
                                                   logger::Logger* log) {
  if (accessKeyId.empty() || secretAccessKey.empty()) return Error{"no access key id or secret access key"};
  std::vector<std::string> list;
  std::size_t pos = 0;
  // For "a, b" the first pass cuts at 1 and moves pos to 2; the second finds no comma, cuts at 4
  // and sets pos to 5, past the size, which ends the loop.
  while (pos <= regions.size()) {
    std::size_t comma = regions.find(',', pos);
    if (comma == std::string::npos) comma = regions.size();
    std::string region = trim(regions.substr(pos, comma - pos));
    pos = comma + 1;
    if (region.empty()) continue;  // "a,b," names two regions
    // One malformed name rejects the whole list rather than being skipped.
    if (!ValidRegion(region)) return Error{"invalid region \"" + region + "\""};
    list.push_back(region);
  }
  if (list.empty()) return Error{"no region"};
  auto creds = std::make_shared<StaticCredentials>(Credentials{accessKeyId, secretAccessKey, ""});
  return std::unique_ptr<AwsInfo>(new AwsInfo(std::move(list), std::move(creds), options, log));
}

Result<std::unique_ptr<AwsInfo>> AwsInfo::WithoutKey(const AwsInfoOptions& options, logger::Logger* log) {
  auto metadata = std::make_shared<MetadataClient>(options.metadataEndpoint);
  auto region = metadata->Region();
  if (!region) return region.error();
  if (!ValidRegion(*region)) return Error{"invalid region from the instance metadata"};
  auto chain = std::make_shared<DefaultCredentialChain>(metadata);
  return std::unique_ptr<AwsInfo>(new AwsInfo({*region}, std::move(chain), options, log));
}

EniMapPtr AwsInfo::GetEniMap() const {
  // The lock covers only copying the pointer; a published map is replaced, not edited, so callers
  // can read it unlocked.
  std::lock_guard lk(eniMutex_);
  return eniMap_;
}

bool AwsInfo::waitStop(std::chrono::milliseconds d) {
  std::unique_lock lk(stopMutex_);
  // True when the full time passed, false as soon as a stop is requested, also when it came before
  // the call.
  return !stopCv_.wait_for(lk, d, [this] { return stop_; });
}

// Between d and d * (1 + spread): agents started together drift apart.
std::chrono::milliseconds AwsInfo::jittered(std::chrono::milliseconds d, double spread) {
  std::uniform_real_distribution<double> f(1.0, 1.0 + spread);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * f(rng_)));
}

Result<std::shared_ptr<const EniMap>> AwsInfo::loadRegion(const Ec2Client& svc) {
  auto fresh = std::make_shared<EniMap>();
  std::string token;
  // A server that hands out tokens forever is not followed forever.
  for (int page = 0; page < 10000; ++page) {
    auto got = svc.DescribeNetworkInterfaces(token);
    // Only throttling is retried, with the same token so no page is lost. The base delay doubles
    // each time and jitter can double it again: with a base of 100 ms, the third retry waits 400
    // to 800 ms.
    for (int retry = 0; !got && got.error().code == kThrottled && retry < options_.throttleRetries; ++retry) {
      if (!waitStop(jittered(options_.throttleDelay * (1 << retry), 1.0))) return Error{"stopped"};
      got = svc.DescribeNetworkInterfaces(token);
    }
    if (!got) return got.error();
    for (const NetworkInterface& ni : got->interfaces) {
      // Both addresses of an interface share one label: its description, or its id when that is
      // empty.
      const std::string& label = ni.description.empty() ? ni.networkInterfaceId : ni.description;
      if (!ni.privateIpAddress.empty()) (*fresh)[ni.privateIpAddress] = label;
      if (!ni.ipv6Address.empty()) (*fresh)[ni.ipv6Address] = label;
    }
    // The map is handed out only after the last page; an error on an earlier one drops what was
    // gathered.
    if (got->nextToken.empty()) return std::shared_ptr<const EniMap>(std::move(fresh));
    token = got->nextToken;
  }
  return Error{"ec2 " + svc.Region() + ": too many pages"};
}

Status AwsInfo::Reload() {
  // Slot i belongs to svcs_[i]. Resizing keeps earlier results and leaves new slots null. The
  // slots are not locked, so two Reloads must not overlap.
  regionMaps_.resize(svcs_.size());
  std::string failed;
  bool changed = false;
  for (std::size_t i = 0; i < svcs_.size(); ++i) {
    auto got = loadRegion(*svcs_[i]);
    if (!got) {
      // This region keeps its previous interfaces.
      failed += (failed.empty() ? "" : "; ") + got.error().message;
      continue;
    }
    regionMaps_[i] = std::move(*got);
    changed = true;
  }
  // When no region loaded, the published map stays as it was.
  if (changed) {
    // Regions in their configured order: a later one's address wins.
    auto merged = std::make_shared<EniMap>();
    for (const auto& m : regionMaps_) {
      if (!m) continue;
      for (const auto& [ip, label] : *m) (*merged)[ip] = label;
    }
    // Taken only after merging, so readers wait for no more than the pointer swap.
    std::lock_guard lk(eniMutex_);
    eniMap_ = std::move(merged);
  }
  if (!failed.empty()) return Error{failed};
  return {};
}

void AwsInfo::Start() {
  // Does nothing while a thread exists, so an instance has at most one reload loop.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void AwsInfo::run() {
  while (true) {
    try {
      if (Status st = Reload(); !st) log_->Println("AwsInfo - reload", st.error().message);
    } catch (const std::exception& e) {
      log_->Println("AwsInfo - reload", "reload failed:", e.what());
    }
    if (!waitStop(jittered(options_.reloadPeriod, 0.2))) return;
  }
}

namespace {

std::mutex& instanceMutex() {
  static std::mutex mu;
  return mu;
}

// The worker's instance lives until the process ends; never destroyed, so
// no exit path waits for its reload thread.
std::shared_ptr<AwsInfo>& instance() {
  static auto* info = new std::shared_ptr<AwsInfo>();
  return *info;
}

}  // namespace

std::shared_ptr<AwsInfo> NewAwsInfo(const std::string& accessKeyId, const std::string& secretAccessKey,
                                    const std::string& regions, logger::Logger* log) {
  std::lock_guard lk(instanceMutex());
  // The first instance wins: later calls get it whatever keys, regions or logger they pass.
  if (instance()) return instance();
  auto made = AwsInfo::WithKeys(accessKeyId, secretAccessKey, regions, {}, log);
  if (!made) {
    std::printf("Error creating session %s\n", made.error().message.c_str());
    std::fflush(stdout);
    // The instance stays unset after a failure, so a later call can try again.
    return nullptr;
  }
  instance() = std::move(*made);
  instance()->Start();
  return instance();
}

NewAwsInfoResult NewAwsInfoWithoutKey(logger::Logger* log) {
  std::lock_guard lk(instanceMutex());
  if (instance()) return {instance(), {}};
  auto made = AwsInfo::WithoutKey({}, log);
  if (!made) return {nullptr, made.error()};
  instance() = std::move(*made);
  instance()->Start();
  return {instance(), {}};
}

EniMapPtr GetEniMap() {
  std::shared_ptr<AwsInfo> info;
  {
    std::lock_guard lk(instanceMutex());
    // Copies the pointer and drops this lock before the map's own is taken, so the two are not
    // held together here.
    info = instance();
  }
  return info ? info->GetEniMap() : nullptr;
}

}  // namespace morvia::aws
