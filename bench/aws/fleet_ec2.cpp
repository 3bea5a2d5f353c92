// One agent's cloud interface map against a stand-in EC2 (the real Query
// API over TLS, SigV4 checked) holding 20,000 interfaces in three regions,
// with a share of calls refused as throttled, for a simulated hour on a
// scaled clock. Prints calls and bytes per hour, when the map was first
// complete, and whether any entry went missing afterwards.
//
//   bench_aws_fleet [--interfaces N] [--throttle SHARE] [--scale X] [--sim-seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aws/aws_info.h"
#include "fake_aws.h"
#include "test_server.h"

namespace {

using namespace morvia;
using Clock = std::chrono::steady_clock;

// Fills a local fake EC2 with interfaces, points an AwsInfo at it with shortened periods, and
// polls the resulting map until the scaled time is up. The number of addresses handed to the fake
// is the yardstick: the map counts as complete once its size equals it, and later samples are held
// against it. The fake's own counters then give the call and byte rates. Options are read by name,
// and a name without a following value leaves the default in place.
double arg(int argc, char** argv, const char* name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = static_cast<int>(arg(argc, argv, "--interfaces", 20000));
  const double throttle = arg(argc, argv, "--throttle", 0.3);
  const double scale = arg(argc, argv, "--scale", 60);
  const double simSeconds = arg(argc, argv, "--sim-seconds", 3600);
  const std::vector<std::string> regions = {"us-east-1", "eu-west-1", "ap-southeast-2"};

  testing::TempDir dir;
  testing::TestCa ca = testing::TestCa::Create(dir.Path());
  aws::fake::FakeEc2 ec2(ca);
  ec2.AddKey("AKIAFLEETSIMULATION1", "fleet-simulation-secret");
  size_t addresses = 0;
  for (size_t r = 0; r < regions.size(); ++r) {
    std::vector<aws::fake::Eni> enis;
    // Deals the indexes out in turn, so no interface id or IPv4 address repeats across regions:
    // 20,000 split into 6667, 6667 and 6666.
    for (int i = static_cast<int>(r); i < total; i += static_cast<int>(regions.size())) {
      std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                       std::to_string(i % 256);
      std::string v6 = i % 4 == 0 ? "2600:1f18:" + std::to_string(r) + "::" + std::to_string(i) : "";
      std::string description = i % 3 == 0 ? "" : "ELB app/web-" + std::to_string(i % 97) + "/" + std::to_string(i);
      enis.push_back({"eni-" + std::to_string(100000 + i), description, ip, "", v6});
      // The map is expected to hold one entry per address, not per interface: 20,000 interfaces,
      // every fourth with an IPv6 address, make 25,000.
      addresses += v6.empty() ? 1 : 2;
    }
    ec2.SetInterfaces(regions[r], std::move(enis));
  }
  ec2.SetThrottling(throttle);

  aws::AwsInfoOptions options;
  options.endpoint = ec2.Url();
  options.caFile = ca.caFile;
  // Taken before the next line shortens the period, because the summary prints the unscaled value.
  // At scale 60, a period of 60 s becomes 1000 ms.
  const double periodSim = std::chrono::duration<double>(options.reloadPeriod).count();
  options.reloadPeriod = std::chrono::milliseconds(static_cast<int64_t>(periodSim * 1000 / scale));
  options.throttleDelay = std::chrono::milliseconds(static_cast<int64_t>(
      std::chrono::duration<double, std::milli>(options.throttleDelay).count() / scale));
  // The key pair must match the one given to AddKey, and the list must name the same regions as
  // the vector above, or the map cannot reach the expected size.
  auto made = aws::AwsInfo::WithKeys("AKIAFLEETSIMULATION1", "fleet-simulation-secret",
                                     "us-east-1,eu-west-1,ap-southeast-2", options);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    return 2;
  }
  auto began = Clock::now();
  (*made)->Start();

  double completeAt = -1;
  // SIZE_MAX marks that no complete map was seen; the summary prints it as 0.
  size_t smallestAfter = SIZE_MAX;
  int versions = 0;
  aws::EniMapPtr last;
  auto limit = std::chrono::duration<double>(simSeconds / scale);
  while (Clock::now() - began < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    aws::EniMapPtr m = (*made)->GetEniMap();
    // Compares pointers, not contents, so a reload with identical entries counts if it yields a
    // new map. The first map counts too, while several replacements within one 5 ms sleep count
    // once.
    if (m != last) ++versions;
    last = m;
    if (!m) continue;
    if (completeAt < 0 && m->size() == addresses)
      completeAt = std::chrono::duration<double>(Clock::now() - began).count();
    // Starts with the sample that completed the map, so a final value below the expected size
    // means entries were absent later.
    if (completeAt >= 0) smallestAfter = std::min(smallestAfter, m->size());
  }
  // Read before the reset, so time spent there does not dilute the hourly rates. A run of 1800
  // simulated seconds has its counts doubled.
  double simDone = std::chrono::duration<double>(Clock::now() - began).count() * scale;
  made->reset();
  double perHour = 3600.0 / simDone;
  std::printf("EC2: %d interfaces (%zu addresses) in %zu regions, %.0f%% of calls throttled, reload period %.0f s, scale %.0fx\n",
              total, addresses, regions.size(), throttle * 100, periodSim, scale);
  std::printf("simulated %.0f s: calls per hour %.0f (throttled %.0f), bytes per hour %.1f MB\n", simDone,
              static_cast<double>(ec2.Calls().size()) * perHour, static_cast<double>(ec2.Throttled()) * perHour,
              static_cast<double>(ec2.BytesServed()) * perHour / 1e6);
  // Real seconds: the calls take the time they take, the clock's scale aside.
  std::printf("map complete after %s; smallest map afterwards %zu of %zu; map replaced %.0f times per hour\n",
              completeAt < 0 ? "never" : (std::to_string(completeAt) + " s real").c_str(),
              smallestAfter == SIZE_MAX ? 0 : smallestAfter, addresses, versions * perHour);
  return 0;
}
