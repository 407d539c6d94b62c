// Every record, document and version file is replaced whole: readers in
// other threads or processes, a writer killed with SIGKILL and a write that
// fails for lack of room all leave the old content or the new, never an
// empty or torn file, and no temporary file behind.
#include <gtest/gtest.h>

#include <functional>

#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "download/ranking.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "layout/state.h"
#include "testutil/durable.h"
#include "testutil/tempdir.h"
#include "webservercfg/config.h"

namespace velmorant::layout {
namespace {

using namespace std::chrono_literals;

// A long text, so that writing it takes a while and a torn file shows.
const std::string kLong(200 * 1024, 'x');

struct Record {
  const char* name;
  std::string path;
  // write(0) writes a short content, write(1) a long one.
  std::function<void(int i)> write;
  // Whether a content read back is a whole one of those.
  std::function<bool(const std::string&)> whole;
};

template <class T>
bool decodes(const std::string& text, T& out) {
  return !text.empty() && !json::decode(text, out);
}

std::vector<Record> records(const test::TempDir& dir) {
  const std::string root = dir.path("root");
  const std::string runtime = runtimeDir(root);
  return {
      {"install.json", installJSONPath(root),
       [root](int i) {
         (void)writeInstallJSON(root, root, "2", "system", i % 2 ? kLong : "Python 3", {});
       },
       [](const std::string& t) {
         installRecord r;
         return decodes(t, r) && (r.PythonVersion == kLong || r.PythonVersion == "Python 3");
       }},
      {"applied version", runtimeFile(root, kAppliedHTTPSUpdateVersionFile),
       [p = runtimeFile(root, kAppliedHTTPSUpdateVersionFile)](int i) {
         (void)writeAppliedVersionFile(p, i % 2 ? 1234567890123 : 7);
       },
       [](const std::string& t) { return t == "7\n" || t == "1234567890123\n"; }},
      {"state document", runtimeFile(root, kUpdateStateFile),
       [p = runtimeFile(root, kUpdateStateFile)](int i) {
         UpdateStateDocument doc{"checking", 1, 1, i % 2 ? kLong : "d", "", "2025-01-01T00:00:00Z"};
         writeUpdateStateDocument(p, doc, nullptr, "httpsupdate");
       },
       [](const std::string& t) {
         UpdateStateDocument d;
         return decodes(t, d) && d.Status == "checking";
       }},
      {"webserver.json", webserverConfigPath(root),
       [p = webserverConfigPath(root)](int i) {
         webservercfg::Config cfg;
         cfg.UserName = i % 2 ? kLong : "u";
         (void)webservercfg::Save(p, cfg);
       },
       [](const std::string& t) {
         webservercfg::Config c;
         return decodes(t, c) && (c.UserName == kLong || c.UserName == "u");
       }},
      {"mirror statistics", downloadMirrorsPath(root),
       [p = downloadMirrorsPath(root)](int i) {
         // The file keeps up to 200 entries: a shorter long text keeps each
         // rewrite (read, add, write) from growing to megabytes.
         download::recordDownloadMirrorStat(p, "dep", "https://velmorant.test/x", false, 1s, 0,
                                            i % 2 ? kLong.substr(0, 8 * 1024) : "e");
       },
       [](const std::string& t) {
         download::downloadMirrorStatsFile f;
         return decodes(t, f) && !f.Entries.empty();
       }},
  };
}

class DurableRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mkdirAll(runtimeDir(dir.path("root"))));
    ASSERT_FALSE(mkdirAll(webserverDir(dir.path("root"))));
  }
  test::TempDir dir;
};

TEST_F(DurableRecords, ReadersNeverSeeAnEmptyOrTornRecord) {
  for (const auto& r : records(dir)) {
    SCOPED_TRACE(r.name);
    r.write(0);
    EXPECT_EQ(test::tornReadsWhileRewriting(r.path, r.whole, 150, r.write),
              std::vector<std::string>{});
  }
}

TEST_F(DurableRecords, AWriterKilledInTheMiddleLeavesOldOrNew) {
  for (const auto& r : records(dir)) {
    SCOPED_TRACE(r.name);
    r.write(0);
    for (int round = 0; round < 6; ++round) {
      test::killWriterAfter(std::chrono::milliseconds(1 + 4 * round), r.write);
      std::string now = readFile(r.path).valueOr("<missing>");
      EXPECT_TRUE(r.whole(now)) << "round " << round << ": " << now.substr(0, 80);
    }
  }
}

TEST_F(DurableRecords, AFailedWriteLeavesTheOldRecordAndNoTemporaryFile) {
  for (const auto& r : records(dir)) {
    SCOPED_TRACE(r.name);
    (void)removeAll(r.path);
    r.write(0);
    const std::string before = *readFile(r.path);
    const auto namesBefore = *listDirectory(dirName(r.path));
    // The long content does not fit: the disk is "full".
    (void)test::exitStatusOfWriteWithFileSizeLimit(8, [&] {
      r.write(1);
      return true;
    });
    EXPECT_EQ(readFile(r.path).valueOr("<missing>"), before);
    EXPECT_EQ(*listDirectory(dirName(r.path)), namesBefore);
  }
}

}  // namespace
}  // namespace velmorant::layout
