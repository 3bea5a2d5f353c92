#include "k8s/resource_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "capture_logger.h"
#include "fake_api_server.h"
#include "k8s/handlers.h"
#include "k8s/list_stream.h"
#include "k8s/scanner_resources.h"
#include "support/eventually.h"
#include "test_server.h"

namespace morvia::k8s {
namespace {

using fake::FakeApiServer;
using fake::Node;
using fake::Pod;
using nlohmann::json;
using testing::CaptureLogger;
using testing::TempDir;
using testing::TestCa;

constexpr const char* kToken = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0LXRva2Vu.sig";
constexpr const char* kWebUid = "0c5e8a2f-7d3c-4f6e-9a41-2b9d6c1e7f10";
constexpr const char* kNginxId = "3f1a9c0d2b7e4f5a8c6d1e0f9a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b";
constexpr const char* kSidecarId = "9b8a7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b";

bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(15)) {
  return testsupport::Eventually(pred, limit, std::chrono::milliseconds(20));
}

class Env {
 public:
  Env(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~Env() { unsetenv(name_); }

 private:
  const char* name_;
};

// A cluster: the API server stand-in, the service account files and the
// service address in the environment.
class Cluster : public ::testing::Test {
 protected:
  Cluster()
      : ca(TestCa::Create(dir.Path())),
        api(ca, kToken),
        host("KUBERNETES_SERVICE_HOST", "127.0.0.1"),
        port("KUBERNETES_SERVICE_PORT", std::to_string(api.Port())) {
    std::filesystem::create_directories(dir.Path() + "/sa");
    dir.Write("sa/token", std::string(kToken) + "\n");
    std::filesystem::copy_file(ca.caFile, dir.Path() + "/sa/ca.crt");
    dir.Write("sa/namespace", "morvia");
    options.serviceAccountDir = dir.Path() + "/sa";
    options.resyncPeriod = std::chrono::milliseconds(400);
    options.retryDelay = std::chrono::milliseconds(50);
    options.maxRetryDelay = std::chrono::milliseconds(200);
    options.watchTimeout = std::chrono::seconds(1);
    unsetenv("NODE_NAME");
  }

  std::shared_ptr<ResourceMap> Start() {
    auto made = NewResourceMap(&log, options);
    EXPECT_TRUE(made.status.ok()) << made.status.error().message;
    EXPECT_TRUE(made.map->IsK8S());
    return made.map;
  }

  TempDir dir;
  TestCa ca;
  FakeApiServer api;
  Env host, port;
  ResourceMapOptions options;
  CaptureLogger log;
};

std::string NameOf(const ResourceInfoPtr& info) {
  return info ? info->Namespace + "/" + info->ResourceName : "-";
}

TEST(ResourceMapOutside, NoClusterFindsNothing) {
  TempDir dir;
  dir.Write("token", "t");
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
  ResourceMapOptions opts;
  opts.serviceAccountDir = dir.Path();
  auto made = NewResourceMap(nullptr, opts);
  ASSERT_FALSE(made.status.ok());
  EXPECT_NE(made.status.error().message.find("KUBERNETES_SERVICE_HOST"), std::string::npos);
  ASSERT_NE(made.map, nullptr);
  EXPECT_FALSE(made.map->IsK8S());
  made.map->SetIdMap({"u", kResourcePod}, {"ns", "p"});
  made.map->SetNodeIp("10.0.0.1", "n");
  EXPECT_EQ(made.map->GetPod("u"), nullptr);
  EXPECT_FALSE(made.map->GetNodeList().has_value());

  // A service address without a readable token is no cluster either.
  Env h("KUBERNETES_SERVICE_HOST", "127.0.0.1"), p("KUBERNETES_SERVICE_PORT", "1");
  opts.serviceAccountDir = dir.Path() + "/missing";
  made = NewResourceMap(nullptr, opts);
  ASSERT_FALSE(made.status.ok());
  EXPECT_FALSE(made.map->IsK8S());
}

TEST(ResourceMapHandlers, ContainerIdsAndNodeAddresses) {
  struct {
    const char* in;
    const char* out;
  } ids[] = {{"containerd://abc123", "abc123"},
             {"docker://f00", "f00"},
             {"cri-o://x//y", "y"},
             {"plain", "plain"},
             {"", ""},
             {"containerd://", ""}};
  for (const auto& c : ids) EXPECT_EQ(ContainerIdOf(c.in), c.out) << c.in;

  json node = Node("node-a", "n1",
                   {{"Hostname", "node-a"}, {"InternalIP", "10.0.0.11"}, {"InternalIP", "10.0.0.12"}});
  EXPECT_EQ(FirstInternalIp(*TrimNode(node)), "10.0.0.11");
  EXPECT_FALSE(FirstInternalIp(*TrimNode(Node("b", "n2", {{"Hostname", "b"}, {"ExternalIP", "3.3.3.3"}}))));

  // Objects of another kind, or without metadata, are not pods or nodes.
  EXPECT_FALSE(TrimPod(node));
  EXPECT_FALSE(TrimNode(Pod("ns", "p", "u", {})));
  EXPECT_FALSE(TrimPod(json{{"kind", "Status"}, {"code", 500}}));
  EXPECT_FALSE(TrimPod(json::array()));
  EXPECT_FALSE(TrimPod(json{{"metadata", "x"}}));
  EXPECT_TRUE(TrimPod(json{{"metadata", {{"name", "p"}}}}));  // list items carry no kind
}

TEST(ResourceMapLists, PagesAreSplitIntoItemsAsTheyArrive) {
  const std::string page =
      R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"77","continue":"c/2"},)"
      R"("items":[{"metadata":{"name":"a","annotations":{"x":"} ] { [ \" \\"}}},)"
      R"( {"metadata":{"name":"b"},"spec":{"containers":[{"name":"c"}]}} ]})";
  // Whatever the chunking, the same items and metadata come out.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, page.size()}) {
    SCOPED_TRACE(chunk);
    std::vector<std::string> names;
    ListStream stream(1024, [&](std::string_view item) {
      json obj = json::parse(item, nullptr, false);
      EXPECT_FALSE(obj.is_discarded()) << item;
      names.push_back(obj["metadata"]["name"].get<std::string>());
      return true;
    });
    for (std::size_t i = 0; i < page.size(); i += chunk) ASSERT_TRUE(stream.Feed(page.substr(i, chunk)));
    EXPECT_TRUE(stream.Complete());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(json::parse(stream.Metadata())["continue"], "c/2");
  }

  // An object over the bound ends the page; so do texts that are no list.
  std::string big = R"({"items":[{"metadata":{"name":")" + std::string(2000, 'x') + R"("}}]})";
  struct {
    std::string text;
    const char* error;
  } bad[] = {{big, "object over 1024 bytes"}, {"[1,2]", "not a list"}, {"null", "not a list"}, {"{}}", "text after"}};
  for (const auto& c : bad) {
    ListStream stream(1024, [](std::string_view) { return true; });
    EXPECT_FALSE(stream.Feed(c.text)) << c.text;
    EXPECT_NE(stream.Error().find(c.error), std::string::npos) << stream.Error();
  }
  ListStream cut(1024, [](std::string_view) { return true; });
  EXPECT_TRUE(cut.Feed(R"({"items":[{"a":1})"));
  EXPECT_FALSE(cut.Complete());
}

TEST_F(Cluster, FollowsPodsAndNodes) {
  api.Add("pods", Pod("shop", "web-0", kWebUid,
                      {{"nginx", std::string("containerd://") + kNginxId},
                       {"sidecar", std::string("docker://") + kSidecarId}}));
  api.Add("nodes", Node("node-a", "n-a", {{"Hostname", "node-a"}, {"InternalIP", "10.0.0.11"}}));
  api.Add("nodes", Node("node-b", "n-b", {{"Hostname", "node-b"}, {"ExternalIP", "34.1.2.3"}}));
  auto map = Start();

  // Already running when the agent started: the pod and each container.
  ASSERT_TRUE(WaitFor([&] { return map->GetPod(kWebUid) != nullptr; })) << log.All();
  EXPECT_EQ(NameOf(map->GetPod(kWebUid)), "shop/web-0");
  EXPECT_EQ(NameOf(map->GetContainer(kNginxId)), "shop/nginx");
  EXPECT_EQ(NameOf(map->GetContainer(kSidecarId)), "shop/sidecar");
  EXPECT_EQ(map->GetContainer(std::string("containerd://") + kNginxId), nullptr);
  ASSERT_TRUE(WaitFor([&] { return !map->GetNodeList()->empty(); }));
  EXPECT_EQ(*map->GetNodeList(), (NodeList{{"10.0.0.11", "node-a"}}));

  // The scanner's view of the same index.
  ScannerResources view(map);
  ASSERT_TRUE(view.GetPod(kWebUid));
  EXPECT_EQ(view.GetPod(kWebUid)->ResourceName, "web-0");
  EXPECT_FALSE(view.GetContainer("unknown"));

  // Created after the start, before its containers had ids: found by UID,
  // and its containers once the update that gives them ids arrives; a
  // restarted container's new id replaces the old one.
  const std::string lateUid = "7f3d2c1b-aaaa-4bbb-8ccc-0123456789ab";
  api.Add("pods", Pod("batch", "job-x", lateUid, {{"worker", ""}, {"init", ""}}));
  ASSERT_TRUE(WaitFor([&] { return map->GetPod(lateUid) != nullptr; }));
  EXPECT_EQ(NameOf(map->GetPod(lateUid)), "batch/job-x");
  api.Modify("pods", Pod("batch", "job-x", lateUid, {{"worker", "containerd://feedbeef"}, {"init", ""}}));
  ASSERT_TRUE(WaitFor([&] { return map->GetContainer("feedbeef") != nullptr; })) << log.All();
  EXPECT_EQ(NameOf(map->GetContainer("feedbeef")), "batch/worker");
  api.Modify("pods", Pod("batch", "job-x", lateUid,
                         {{"worker", "containerd://beefcafe"}, {"init", "containerd://c0ffee"}}));
  ASSERT_TRUE(WaitFor([&] { return map->GetContainer("c0ffee") != nullptr; }));
  EXPECT_EQ(NameOf(map->GetContainer("beefcafe")), "batch/worker");
  EXPECT_EQ(map->GetContainer("feedbeef"), nullptr);
  EXPECT_EQ(map->GetContainer(""), nullptr);
  // All of it came through the one watch: the cluster was listed once, and
  // the resyncs (several by now) asked the server nothing.
  EXPECT_EQ(api.Lists("pods"), 1);

  // Deleted: the UID and its containers' ids are gone.
  api.Delete("pods", kWebUid);
  ASSERT_TRUE(WaitFor([&] { return map->GetPod(kWebUid) == nullptr; }));
  EXPECT_EQ(map->GetContainer(kNginxId), nullptr);
  EXPECT_EQ(map->GetContainer(kSidecarId), nullptr);
  EXPECT_NE(map->GetPod(lateUid), nullptr);

  api.Add("nodes", Node("node-c", "n-c", {{"InternalIP", "10.0.0.13"}, {"Hostname", "node-c"}}));
  api.Delete("nodes", "n-a");
  ASSERT_TRUE(WaitFor([&] {
    return *map->GetNodeList() == NodeList{{"10.0.0.13", "node-c"}};
  })) << map->GetNodeList()->size();
  // A node whose internal address changes is found under the new one only.
  api.Modify("nodes", Node("node-c", "n-c", {{"InternalIP", "10.0.0.14"}}));
  ASSERT_TRUE(WaitFor([&] { return *map->GetNodeList() == NodeList{{"10.0.0.14", "node-c"}}; }));
  EXPECT_EQ(api.Lists("nodes"), 1);

  EXPECT_EQ(api.Unauthorized(), 0);
  EXPECT_EQ(log.All().find(kToken), std::string::npos);
}

TEST_F(Cluster, ExpiryRelistsAndCatchesMissedChanges) {
  api.SetPageSize(2);  // the initial list comes in pages
  for (int i = 0; i < 5; ++i)
    api.Add("pods", Pod("ns", "p" + std::to_string(i), "uid-" + std::to_string(i), {}));
  auto map = Start();
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < 5; ++i)
      if (!map->GetPod("uid-" + std::to_string(i))) return false;
    return true;
  }));
  EXPECT_FALSE(api.LastContinue().empty());

  for (bool asStatus : {false, true}) {
    SCOPED_TRACE(asStatus ? "410 status" : "410 event");
    // A deletion the watch never reported: the expiry makes the informer
    // list again, which finds the pod gone.
    std::string gone = asStatus ? "uid-1" : "uid-0";
    ASSERT_TRUE(WaitFor([&] { return api.Watches("pods") > 0; }));
    int lists = api.Lists("pods");
    api.DeleteSilently("pods", gone);
    api.Expire(asStatus);
    ASSERT_TRUE(WaitFor([&] { return api.Lists("pods") > lists && !map->GetPod(gone); })) << log.All();
    // And the new watch goes on from the new list.
    std::string fresh = asStatus ? "uid-new-2" : "uid-new-1";
    api.Add("pods", Pod("ns", fresh, fresh, {}));
    ASSERT_TRUE(WaitFor([&] { return map->GetPod(fresh) != nullptr; }));
  }
}

TEST_F(Cluster, ResumesFromTheLastBookmarkWithoutListing) {
  auto map = Start();
  ASSERT_TRUE(WaitFor([&] { return api.Watches("pods") > 0; }));
  // A quiet stream: only a bookmark moves the version on. When the server
  // ends the watch (its timeout), the next one starts from that version.
  std::string rv = api.Bookmark("pods");
  ASSERT_TRUE(WaitFor([&] {
    auto v = api.WatchVersions("pods");
    return std::find(v.begin(), v.end(), rv) != v.end();
  })) << log.All();
  api.Add("pods", Pod("ns", "after", "uid-after-bookmark", {{"c", "containerd://c-after"}}));
  ASSERT_TRUE(WaitFor([&] { return map->GetContainer("c-after") != nullptr; }));
  EXPECT_EQ(api.Lists("pods"), 1);
  EXPECT_EQ(api.Lists("nodes"), 1);
}

TEST_F(Cluster, WatchesOnlyThePodsOfItsOwnNode) {
  struct Case {
    const char* name;
    const char* nodeEnv;        // NODE_NAME, or null
    const char* nodeAAddress;   // node-a's InternalIP
    const char* wantNode;       // the node whose pods are watched; "" every node's
  } cases[] = {
      {"from the downward API", "node-a", "10.0.0.11", "node-a"},
      {"found by this host's address", nullptr, "127.0.0.1", "node-a"},
      {"not known", nullptr, "10.0.0.11", ""},
  };
  api.Add("nodes", Node("node-b", "n-b", {{"InternalIP", "10.0.0.12"}, {"Hostname", "node-b"}}));
  api.Add("pods", Pod("ns", "on-a", "uid-on-a", {{"c", "containerd://id-on-a"}}, "node-a"));
  api.Add("pods", Pod("ns", "on-b", "uid-on-b", {{"c", "containerd://id-on-b"}}, "node-b"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.Modify("nodes", Node("node-a", "n-a", {{"InternalIP", c.nodeAAddress}, {"Hostname", "node-a"}}));
    if (c.nodeEnv) setenv("NODE_NAME", c.nodeEnv, 1);
    auto map = Start();
    unsetenv("NODE_NAME");
    ASSERT_TRUE(WaitFor([&] { return map->GetContainer("id-on-a") != nullptr; })) << log.All();
    EXPECT_EQ(map->LocalNode(), c.wantNode);
    std::string wanted = *c.wantNode ? std::string("spec.nodeName=") + c.wantNode : "";
    EXPECT_EQ(api.Selectors("pods").back(), wanted);
    // Pods coming later on either node: only this node's are indexed.
    std::string later = std::string("uid-late-") + (c.nodeEnv ? "env" : c.nodeAAddress);
    api.Add("pods", Pod("ns", "late-b", later + "-b", {}, "node-b"));
    api.Add("pods", Pod("ns", "late-a", later + "-a", {}, "node-a"));
    ASSERT_TRUE(WaitFor([&] { return map->GetPod(later + "-a") != nullptr; }));
    if (*c.wantNode) {
      EXPECT_EQ(map->GetPod("uid-on-b"), nullptr);
      EXPECT_EQ(map->GetPod(later + "-b"), nullptr);
    } else {
      EXPECT_NE(log.All().find("watching the pods of every node"), std::string::npos) << log.All();
      EXPECT_TRUE(WaitFor([&] { return map->GetPod(later + "-b") != nullptr; }));
    }
    // Nodes stay cluster-wide.
    EXPECT_EQ(map->GetNodeList()->size(), 2u);
  }
}

TEST_F(Cluster, SurvivesBadStreams) {
  auto map = Start();
  ASSERT_TRUE(WaitFor([&] { return api.Watches("pods") > 0; }));
  int lists = api.Lists("pods");

  // Bad lines: none may crash or add anything, and the changes after them
  // still arrive (through the same stream, or a new list when it was given up).
  struct {
    const char* line;
    const char* logged;
  } bad[] = {
      {R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"x","uid":"x)", "invalid watch event"},
      {R"({"type":"SNAPSHOT","object":{"kind":"Pod","metadata":{"name":"y","uid":"y"}}})",
       "unknown watch event type: SNAPSHOT"},
      {R"({"type":"DELETED","object":{"kind":"Status","code":500,"metadata":{}}})", nullptr},
      {R"({"type":"ERROR","object":{"kind":"Status","code":500,"message":"internal error"}})",
       "watch error: internal error"},
      {"[1,2,3]", "invalid watch event"},
  };
  int n = 0;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    std::string marker = "uid-after-" + std::to_string(n++);
    api.InjectLine("pods", c.line);
    api.Add("pods", Pod("ns", marker, marker, {{"c", "containerd://c" + marker}}));
    ASSERT_TRUE(WaitFor([&] { return map->GetPod(marker) != nullptr; })) << log.All();
    if (c.logged) {
      EXPECT_NE(log.All().find(c.logged), std::string::npos) << log.All();
    }
  }
  EXPECT_EQ(map->GetPod("x"), nullptr);
  EXPECT_EQ(map->GetPod("y"), nullptr);
  EXPECT_GT(api.Lists("pods"), lists);  // the broken streams were given up and the cluster listed again

  // A stream cut inside an event is resumed from the last version seen, not
  // listed again: the cut event comes once streams are whole again.
  ASSERT_TRUE(WaitFor([&] { return api.Watches("pods") > 0; }));
  lists = api.Lists("pods");
  api.SetCutStreams(true);
  for (int i = 0; i < 50 && log.All().find("ended inside an event") == std::string::npos; ++i) {
    api.Add("pods", Pod("ns", "cut", "uid-cut-" + std::to_string(i), {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(log.All().find("ended inside an event"), std::string::npos);
  api.SetCutStreams(false);
  ASSERT_TRUE(WaitFor([&] { return map->GetPod("uid-cut-0") != nullptr; }));
  EXPECT_EQ(api.Lists("pods"), lists);
  // A stream that stalls is given up and the cluster listed again.
  api.SetStall(true);
  api.Add("pods", Pod("ns", "stalled", "uid-stalled", {}));
  ASSERT_TRUE(WaitFor([&] { return map->GetPod("uid-stalled") != nullptr; }));
  api.Delete("pods", "uid-after-0");
  ASSERT_TRUE(WaitFor([&] { return map->GetContainer("cuid-after-0") == nullptr; }));
  EXPECT_EQ(log.All().find(kToken), std::string::npos);
}

TEST_F(Cluster, RefusedOrUntrustedServerLeavesTheIndexEmpty) {
  api.Add("pods", Pod("ns", "p", "uid-p", {}));
  // A wrong token: the server refuses, the refusal is logged without the token.
  dir.Write("sa/token", "not-the-token");
  {
    auto map = Start();
    ASSERT_TRUE(WaitFor([&] { return api.Unauthorized() >= 2; }));
    EXPECT_EQ(map->GetPod("uid-p"), nullptr);
    ASSERT_TRUE(WaitFor([&] { return log.All().find("status 401: Unauthorized") != std::string::npos; }))
        << log.All();
    EXPECT_EQ(log.All().find("not-the-token"), std::string::npos);
    // A rotated token file is picked up by the next request.
    dir.Write("sa/token", kToken);
    ASSERT_TRUE(WaitFor([&] { return map->GetPod("uid-p") != nullptr; }));
  }

  // A server whose certificate does not chain to the cluster CA never sees a request.
  TempDir other;
  TestCa otherCa = TestCa::Create(other.Path());
  std::filesystem::copy_file(otherCa.caFile, dir.Path() + "/sa/ca.crt",
                             std::filesystem::copy_options::overwrite_existing);
  int requests = api.Lists("pods") + api.Watches("pods") + api.Unauthorized();
  auto map = Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(map->GetPod("uid-p"), nullptr);
  EXPECT_EQ(api.Lists("pods") + api.Watches("pods") + api.Unauthorized(), requests);
}

TEST_F(Cluster, ClientThatCannotBeMadeEndsTheProcess) {
  dir.Write("sa/ca.crt", "not a certificate");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the message goes to standard output
        NewResourceMap(&log, options);
      },
      ::testing::ExitedWithCode(1), "Error creating Kubernetes client: unable to load root certificates");
}

}  // namespace
}  // namespace morvia::k8s
