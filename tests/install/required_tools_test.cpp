#include "install/required_tools.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "core/files.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text.h"
#include "install/zip_fixture.h"
#include "layout/paths.h"
#include "testutil/env.h"
#include "testutil/digest.h"
#include "testutil/tempdir.h"

namespace velmorant::install {
namespace {

using test::sha256Hex;

// On Linux the Debian packages of the missing tools follow.
const std::string kMissingBoth =
    "в PATH не найдены: ffmpeg, exiftool — установите системные пакеты или на macOS: brew install "
    "ffmpeg exiftool (Linux: пакеты дистрибутива); Debian, Ubuntu: sudo apt install ffmpeg "
    "libimage-exiftool-perl";
const std::string kMissingExiftool =
    "в PATH не найдены: exiftool — установите системные пакеты или на macOS: brew install ffmpeg "
    "exiftool (Linux: пакеты дистрибутива); Debian, Ubuntu: sudo apt install "
    "libimage-exiftool-perl";

mode_t modeOf(const std::string& path) { return statPath(path)->st_mode & 07777; }

// A directory of stand-in programs to put on PATH.
class FakeBin {
 public:
  explicit FakeBin(const test::TempDir& dir) : dir_(dir.path("bin")) { (void)mkdirAll(dir_); }
  void add(const std::string& name, mode_t mode = 0755) {
    (void)writeFile(joinPath(dir_, name), "#!/bin/sh\n", mode);
    (void)::chmod(joinPath(dir_, name).c_str(), mode);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(RequiredTools, VerifyNamesWhatIsMissingInOrder) {
  struct Case {
    std::vector<std::string> present;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"ffmpeg", "exiftool"}, ""}, {{"ffmpeg"}, kMissingExiftool}, {{}, kMissingBoth}}) {
    test::TempDir dir;
    FakeBin bin(dir);
    for (const auto& p : c.present) bin.add(p);
    test::ScopedEnv path("PATH", bin.dir());
    EXPECT_EQ(verifyRequiredTools(dir.root()).text(), c.error);
  }
}

TEST(RequiredTools, OnlyExecutableFilesOnThePathCount) {
  test::TempDir dir;
  FakeBin bin(dir);
  bin.add("ffmpeg", 0644);                                  // not executable
  ASSERT_FALSE(mkdirAll(joinPath(bin.dir(), "exiftool")));  // a directory
  // The tools directory of the install root is not searched by itself.
  ASSERT_FALSE(mkdirAll(layout::toolsBinDir(dir.root())));
  ASSERT_FALSE(writeFile(joinPath(layout::toolsBinDir(dir.root()), "ffmpeg"), "x", 0755));
  test::ScopedEnv path("PATH", bin.dir());
  EXPECT_EQ(verifyRequiredTools(dir.root()).text(), kMissingBoth);
}

TEST(RequiredTools, WithoutAnEntrySetTheSystemMustProvideThem) {
  // This build's tool list has a windows_amd64 set only.
  auto tools = loadToolDependencies();
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error().text(), "required bundled tools are not configured for linux/amd64");

  test::TempDir dir;
  FakeBin bin(dir);
  bin.add("ffmpeg");
  StringWriter log;
  {
    test::ScopedEnv path("PATH", bin.dir());
    EXPECT_EQ(installRequiredTools(dir.root(), nullptr, nullptr, &log).text(), kMissingExiftool);
    EXPECT_EQ(log.str(), "");
    EXPECT_FALSE(pathExists(joinPath(dir.root(), "tools")));
  }
  bin.add("exiftool");
  test::ScopedEnv path("PATH", bin.dir());
  EXPECT_FALSE(installRequiredTools(dir.root(), nullptr, nullptr, &log));
  EXPECT_EQ(log.str(), "required tools already installed\n");
}

TEST(RequiredTools, TheWindowsSetDescribesBothTools) {
  ToolListSource windows;
  windows.entrySet = "windows_amd64";
  auto tools = loadToolDependencies(windows);
  ASSERT_TRUE(tools.ok()) << tools.error().text();
  ASSERT_EQ(tools->size(), 2u);
  const auto& exiftool = tools->at("exiftool");
  EXPECT_EQ(exiftool.Filename, "exiftool-13.57_64.zip");
  EXPECT_EQ(exiftool.CacheKey, "exiftool_windows_amd64");
  EXPECT_EQ(exiftool.ArchiveExecutableSuffix, "/exiftool(-k).exe");
  EXPECT_EQ(exiftool.ArchiveSupportDirSuffix, "/exiftool_files/");
  EXPECT_EQ(exiftool.InstalledName, "exiftool.exe");
  EXPECT_EQ(exiftool.downloadURLs().size(), 10u);  // url, then nine more, duplicates kept
  EXPECT_EQ(tools->at("ffmpeg").InstalledName, "ffmpeg.exe");
}

// ---- extraction -------------------------------------------------------

toolDependency exiftoolEntry() {
  toolDependency t;
  t.ArchiveExecutableSuffix = " /exiftool(-k).exe ";
  t.ArchiveSupportDirSuffix = "/exiftool_files/";
  t.InstalledName = "exiftool.exe";
  return t;
}

TEST(ToolExtraction, ExecutableAndSupportFilesLandInTheToolsDirectory) {
  test::TempDir dir;
  std::string archive = dir.path("exiftool.zip");
  ASSERT_TRUE(test::writeZip(
      archive, {test::zipDir("exiftool-13.57_64/"),
                test::zipFile("exiftool-13.57_64/exiftool(-k).exe", "MZ exe", 0644),
                test::zipDir("exiftool-13.57_64/exiftool_files/"),
                test::zipFile("exiftool-13.57_64/exiftool_files/perl.dll", "dll"),
                test::zipFile("exiftool-13.57_64/exiftool_files/lib/Image/ExifTool.pm", "pm"),
                test::zipFile("exiftool-13.57_64/readme.txt", "ignored")}));
  std::string tools = dir.path("root/tools/bin");
  ASSERT_FALSE(extractToolPackage(archive, tools, exiftoolEntry()));
  EXPECT_EQ(*readFile(joinPath(tools, "exiftool.exe")), "MZ exe");
  EXPECT_EQ(*readFile(joinPath(tools, "exiftool_files/perl.dll")), "dll");
  EXPECT_EQ(*readFile(joinPath(tools, "exiftool_files/lib/Image/ExifTool.pm")), "pm");
  EXPECT_EQ(modeOf(joinPath(tools, "exiftool.exe")) & 0111, 0111u);
  EXPECT_EQ(*listDirectory(tools), (std::vector<std::string>{"exiftool.exe", "exiftool_files"}));
}

TEST(ToolExtraction, RefusesMembersThatWouldLeaveTheToolsDirectory) {
  for (std::string member : {"x/exiftool_files/../../../escape.txt",
                             "x/exiftool_files/../../escape.txt", "/exiftool_files/.."}) {
    test::TempDir dir;
    std::string archive = dir.path("evil.zip");
    ASSERT_TRUE(test::writeZip(
        archive, {test::zipFile("x/exiftool(-k).exe", "exe"), test::zipFile(member, "payload")}));
    std::string tools = dir.path("root/tools/bin");
    Error err = extractToolPackage(archive, tools, exiftoolEntry());
    EXPECT_EQ(err.text(),
              "archive member \"" + member + "\" would be extracted outside the tools directory");
    EXPECT_FALSE(pathExists(dir.path("root/escape.txt")));
    EXPECT_FALSE(pathExists(dir.path("root/tools/escape.txt")));
    EXPECT_FALSE(pathExists(dir.path("escape.txt")));
  }
}

TEST(ToolExtraction, ReportsArchivesItCannotUse) {
  test::TempDir dir;
  std::string tools = dir.path("tools");
  // No executable member.
  std::string noExe = dir.path("noexe.zip");
  ASSERT_TRUE(test::writeZip(noExe, {test::zipFile("x/exiftool_files/a", "a")}));
  EXPECT_EQ(extractToolPackage(noExe, tools, exiftoolEntry()).text(),
            "executable suffix /exiftool(-k).exe not found in archive");
  // Not an archive, no archive at all.
  ASSERT_FALSE(writeFile(dir.path("text.zip"), "just text, long enough to be looked at"));
  EXPECT_EQ(extractToolPackage(dir.path("text.zip"), tools, exiftoolEntry()).text(),
            "open " + dir.path("text.zip") + ": zip: not a zip archive");
  EXPECT_EQ(extractToolPackage(dir.path("absent.zip"), tools, exiftoolEntry()).text(),
            "open " + dir.path("absent.zip") + ": no such file or directory");

  // A member whose bytes fail their checksum is not left behind.
  std::string damaged = dir.path("damaged.zip");
  const std::string exe = "EXECUTABLE-BYTES-TO-DAMAGE";
  ASSERT_TRUE(test::writeZip(damaged, {test::zipFile("x/exiftool(-k).exe", exe)}));
  std::string bytes = *readFile(damaged);
  std::size_t at = bytes.find(exe);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] ^= 1;
  ASSERT_FALSE(writeFile(damaged, bytes));
  Error err = extractToolPackage(damaged, tools, exiftoolEntry());
  EXPECT_EQ(err.text(), "read archive member x/exiftool(-k).exe: zip: crc error");
  EXPECT_FALSE(pathExists(joinPath(tools, "exiftool.exe")));
}

// ---- installation with an entry set ----------------------------------------

// A tool list in the form of tool_dependencies.json, with both tools taken
// from embedded archives, installed under the names the check looks for.
struct WindowsLikeSetup {
  test::TempDir dir;
  std::string ffmpegZip;
  std::string exiftoolZip;
  std::string root = dir.path("root");
  std::string tmp = dir.path("tmp");

  WindowsLikeSetup() {
    (void)mkdirAll(tmp);
    std::string a = dir.path("ffmpeg.zip");
    std::string b = dir.path("exiftool.zip");
    EXPECT_TRUE(test::writeZip(a, {test::zipFile("ffmpeg-mini/bin/ffmpeg.exe", "ffmpeg")}));
    EXPECT_TRUE(test::writeZip(b, {test::zipFile("e/exiftool(-k).exe", "exiftool"),
                                   test::zipFile("e/exiftool_files/perl.dll", "dll")}));
    ffmpegZip = *readFile(a);
    exiftoolZip = *readFile(b);
  }

  std::string document(const std::string& ffmpegSha, const std::string& exiftoolSha) const {
    json::Value doc = {{"windows_amd64",
                        {{"ffmpeg",
                          {{"embedded_path", "tools/ffmpeg.zip"},
                           {"sha256", ffmpegSha},
                           {"archive_executable_suffix", "ffmpeg.exe"},
                           {"installed_name", "ffmpeg"}}},
                         {"exiftool",
                          {{"embedded_path", "tools/exiftool.zip"},
                           {"sha256", exiftoolSha},
                           {"archive_executable_suffix", "/exiftool(-k).exe"},
                           {"archive_support_dir_suffix", "/exiftool_files/"},
                           {"installed_name", "exiftool"}}}}}};
    return doc.dump();
  }

  EmbeddedAssets assets() const {
    return EmbeddedAssets(std::map<std::string, std::string_view, std::less<>>{
        {"tools/ffmpeg.zip", ffmpegZip}, {"tools/exiftool.zip", exiftoolZip}});
  }
};

TEST(RequiredTools, InstallsEachToolFromItsArchiveThenChecks) {
  WindowsLikeSetup s;
  std::string doc = s.document(sha256Hex(s.ffmpegZip), sha256Hex(s.exiftoolZip));
  EmbeddedAssets assets = s.assets();
  RequiredToolsOptions options;
  options.tools = {doc, "windows_amd64"};
  options.assets = &assets;
  const std::string toolsDir = layout::toolsBinDir(s.root);
  test::ScopedEnv path("PATH", toolsDir);
  test::ScopedEnv tmpdir("TMPDIR", s.tmp);

  std::vector<double> fractions;
  std::vector<std::string> statuses;
  StringWriter log;
  Error err = installRequiredTools(
      s.root, [&](double f) { fractions.push_back(f); },
      [&](std::string_view line) { statuses.emplace_back(line); }, &log, options);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(statuses, (std::vector<std::string>{"Установка ffmpeg...", "Установка exiftool..."}));
  ASSERT_EQ(fractions.size(), 2u);
  EXPECT_DOUBLE_EQ(fractions[0], 0.76);
  EXPECT_DOUBLE_EQ(fractions[1], 0.82);
  EXPECT_EQ(log.str(), "installed required tool: " + joinPath(toolsDir, "ffmpeg") +
                           "\ninstalled required tool: " + joinPath(toolsDir, "exiftool") + "\n");
  EXPECT_EQ(*readFile(joinPath(toolsDir, "exiftool_files/perl.dll")), "dll");
  // The temporary copies of the embedded archives are gone.
  EXPECT_EQ(*listDirectory(s.tmp), std::vector<std::string>{});

  // Installed now: a second run only checks.
  StringWriter again;
  EXPECT_FALSE(installRequiredTools(s.root, nullptr, nullptr, &again, options));
  EXPECT_EQ(again.str(), "required tools already installed\n");
}

TEST(RequiredTools, InstallationFailuresSayWhichToolAndStep) {
  WindowsLikeSetup s;
  const std::string good = sha256Hex(s.ffmpegZip);
  test::ScopedEnv path("PATH", s.dir.path("empty-bin"));
  test::ScopedEnv tmpdir("TMPDIR", s.tmp);
  EmbeddedAssets assets = s.assets();
  EmbeddedAssets none;

  struct Case {
    std::string doc;
    const EmbeddedAssets* assets;
    std::string error;
  };
  auto withFfmpeg = [&](json::Value ffmpeg) {
    json::Value doc = json::parse(s.document(good, sha256Hex(s.exiftoolZip))).value();
    doc["windows_amd64"]["ffmpeg"] = std::move(ffmpeg);
    return doc.dump();
  };
  for (const auto& c : std::vector<Case>{
           {s.document(std::string(64, '0'), ""), &assets,
            "ffmpeg embedded archive SHA256 verification failed"},
           {s.document(good, ""), &none,
            "ffmpeg embedded archive: open tools/ffmpeg.zip: file does not exist"},
           {R"({"windows_amd64": {"ffmpeg": {"embedded_path": "tools/ffmpeg.zip",
                "archive_executable_suffix": "ffmpeg.exe", "installed_name": "ffmpeg"}}})",
            &assets, "required tool exiftool is missing from tool_dependencies.json"},
           {withFfmpeg({{"archive_executable_suffix", "ffmpeg.exe"},
                        {"installed_name", "ffmpeg"},
                        {"url", " "},
                        {"urls", json::Value::array()}}),
            &assets, "required tool ffmpeg has incomplete descriptor"},
           {withFfmpeg({{"embedded_path", "tools/ffmpeg.zip"}, {"installed_name", "ffmpeg"}}),
            &assets, "required tool ffmpeg has incomplete descriptor"},
           {withFfmpeg({{"embedded_path", "tools/ffmpeg.zip"},
                        {"archive_executable_suffix", "ffmpeg.exe"},
                        {"installed_name", " "}}),
            &assets, "required tool ffmpeg has incomplete descriptor"},
           {withFfmpeg({{"embedded_path", "tools/ffmpeg.zip"},
                        {"archive_executable_suffix", "nothing-like-it.exe"},
                        {"installed_name", "ffmpeg"}}),
            &assets, "ffmpeg extract: executable suffix nothing-like-it.exe not found in archive"},
           // A download source that cannot deliver: the download's error, wrapped.
           {withFfmpeg({{"url", "https://127.0.0.9/updates/dependencies/ffmpeg-mini.zip"},
                        {"sha256", ""},
                        {"archive_executable_suffix", "ffmpeg.exe"},
                        {"installed_name", "ffmpeg"}}),
            &assets, "ffmpeg download: dependency sha256 is required"}}) {
    RequiredToolsOptions options;
    options.tools = {c.doc, "windows_amd64"};
    options.assets = c.assets;
    EXPECT_EQ(installRequiredTools(s.root, nullptr, nullptr, nullptr, options).text(), c.error)
        << c.doc;
    EXPECT_EQ(*listDirectory(s.tmp), std::vector<std::string>{}) << c.doc;
  }
}

TEST(EmbeddedAssets, CopiesKnownFilesAndRefusesOthers) {
  test::TempDir dir;
  EXPECT_EQ(copyEmbeddedAssetToFile("  ", dir.path("x")).text(), "embedded asset path is empty");
  Error unknown = copyEmbeddedAssetToFile("tools/ffmpeg.zip", dir.path("x"));
  EXPECT_EQ(unknown.text(), "open tools/ffmpeg.zip: file does not exist");
  EXPECT_TRUE(unknown.isNotExist());
  EmbeddedAssets assets(std::map<std::string, std::string_view, std::less<>>{{"a/b.bin", "bytes"}});
  ASSERT_FALSE(copyEmbeddedAssetToFile("a/b.bin", dir.path("deep/copy.bin"), assets));
  EXPECT_EQ(*readFile(dir.path("deep/copy.bin")), "bytes");
}

}  // namespace
}  // namespace velmorant::install
