// Secrets on command lines never reach the collector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/tagutil/cmdline_redact.h"

using morvia::tagutil::RedactSecrets;
using Args = std::vector<std::string>;

TEST(CmdlineRedact, SecretsAreMaskedAndEverythingElseKept) {
  struct Case {
    Args in, out;
  };
  const Case cases[] = {
      // NAME=VALUE with or without dashes, any case and separators.
      {{"mysqld", "--password=hunter2"}, {"mysqld", "--password=***"}},
      {{"app", "-Dspring.datasource.password=s3"}, {"app", "-Dspring.datasource.password=***"}},
      {{"app", "DB_PASSWD=x", "API_TOKEN=t", "client-secret=c", "--apikey=a", "--api-key=b"},
       {"app", "DB_PASSWD=***", "API_TOKEN=***", "client-secret=***", "--apikey=***", "--api-key=***"}},
      {{"aws", "aws_secret_access_key=AKIA/x", "key=k", "--access-key=q", "--ssh_private_key=p"},
       {"aws", "aws_secret_access_key=***", "key=***", "--access-key=***", "--ssh_private_key=***"}},
      // A flag naming a secret takes the next argument as its value.
      {{"redis-cli", "--pass", "p", "-a", "x"}, {"redis-cli", "--pass", "***", "-a", "x"}},
      {{"psql", "--password", "hunter2", "-h", "db"}, {"psql", "--password", "***", "-h", "db"}},
      {{"vault", "-token", "s.abc", "--verbose"}, {"vault", "-token", "***", "--verbose"}},
      {{"tool", "--token", "--next"}, {"tool", "--token", "--next"}},  // no value of its own
      // Credentials in URLs, also inside a longer argument.
      {{"app", "postgres://admin:pw@db:5432/x"}, {"app", "postgres://admin:***@db:5432/x"}},
      {{"app", "--url=https://u:p@h/x?y=1"}, {"app", "--url=https://u:***@h/x?y=1"}},
      {{"git", "clone", "https://tok@github.com/x"}, {"git", "clone", "https://tok@github.com/x"}},
      {{"app", "a://u:1@h,b://v:2@i"}, {"app", "a://u:***@h,b://v:***@i"}},
      // Header-like arguments.
      {{"curl", "-H", "Authorization: Bearer abc.def"}, {"curl", "-H", "Authorization: ***"}},
      {{"curl", "-H", "X-Auth-Token: 123"}, {"curl", "-H", "X-Auth-Token: ***"}},
      // Ordinary arguments stay as they are.
      {{"nginx", "-g", "daemon off;"}, {"nginx", "-g", "daemon off;"}},
      {{"java", "-Xmx1g", "-jar", "kafka.jar", "--keyspace=a", "host:6379", "--monkey"},
       {"java", "-Xmx1g", "-jar", "kafka.jar", "--keyspace=a", "host:6379", "--monkey"}},
      {{"app", "--sort-key=name", "=x", ""}, {"app", "--sort-key=***", "=x", ""}},
  };
  for (const auto& c : cases) {
    Args a = c.in;
    RedactSecrets(a);
    EXPECT_EQ(a, c.out) << ::testing::PrintToString(c.in);
  }
}
