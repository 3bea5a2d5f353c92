// Reading a DescribeNetworkInterfaces answer of n interfaces, as the reload
// does once a minute per region.
#include <benchmark/benchmark.h>

#include <string>

#include "aws/ec2_client.h"

namespace {

// Builds one synthetic answer of n interfaces in memory, which the benchmark below parses anew on
// each iteration. The text is made before the timed loop, so building it stays out of the figures.
// With n of 0 the result is still a complete document, only with an empty set.
std::string answer(int n) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DescribeNetworkInterfacesResponse "
      "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId><networkInterfaceSet>";
  for (int i = 0; i < n; ++i) {
    // Spreads the index over the three lower octets, so interfaces get distinct addresses up to
    // 16,777,216 of them: i = 4999 gives 10.0.19.135.
    std::string ip = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256);
    x += "<item><networkInterfaceId>eni-" + std::to_string(100000 + i) +
         "</networkInterfaceId><subnetId>subnet-0a1b</subnetId><vpcId>vpc-0a1b</vpcId>"
         "<availabilityZone>us-east-1a</availabilityZone><description>ELB app/web/" +
         std::to_string(i) +
         "</description><ownerId>123456789012</ownerId><requesterManaged>false</requesterManaged>"
         "<status>in-use</status><macAddress>02:1a:2b:3c:4d:5e</macAddress><privateIpAddress>" +
         ip +
         "</privateIpAddress><sourceDestCheck>true</sourceDestCheck><groupSet><item><groupId>sg-1</groupId>"
         "<groupName>default</groupName></item></groupSet><privateIpAddressesSet><item><privateIpAddress>" +
         ip +
         "</privateIpAddress><primary>true</primary></item></privateIpAddressesSet><ipv6AddressesSet/>"
         "<interfaceType>interface</interfaceType><tagSet/></item>";
  }
  return x + "</networkInterfaceSet></DescribeNetworkInterfacesResponse>";
}

void BM_ParseDescribeNetworkInterfaces(benchmark::State& state) {
  std::string xml = answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto got = morvia::aws::ParseDescribeNetworkInterfaces(xml);
    // Keeps the compiler from discarding a parse whose result is otherwise unused.
    benchmark::DoNotOptimize(got);
  }
  // Counts interfaces rather than parses, so the rates of both sizes compare: 10 iterations at
  // 5000 are 50,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_ParseDescribeNetworkInterfaces)->Arg(100)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
