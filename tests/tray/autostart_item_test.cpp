/*
 * Checks the tray's autostart checkbox against the two things behind it: the preference in the
 * install record and the login item on disk. Each test prepares a record or leaves it out, calls
 * the refresh or toggle function directly on an item of a recording host, and reads back what the
 * item shows. The tick follows the preference; the tooltip tells when the login item does not
 * match it or the record cannot be read. The toggles are also judged by the desktop entry and the
 * log.
 */
#include "tray/autostart_item.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "core/path.h"
#include "platform/platform.h"
#include "testutil/env.h"
#include "tray/fixture.h"
#include "tray/recording_host.h"

namespace velmorant::tray {
namespace {

using test::RecordedItem;
using test::RecordingHost;

// HOME and XDG_CONFIG_HOME in the test's folder, so the login item this
// platform writes (an XDG autostart entry here) lands there.
class AutostartItem : public test::TrayRoot {
 protected:
  void SetUp() override {
    TrayRoot::SetUp();
    processLogger().setOutput(log);
  }
  // The process logger outlives the fixture, so it goes back to standard error; later tests would
  // otherwise write into this test's string.
  void TearDown() override { processLogger().setOutput(std::make_shared<FdWriter>(2)); }

  std::string entry() const {
    return joinPath(dir.path("config"), "autostart", "online.velmorant.daemon.desktop");
  }
  // An empty result has two meanings: the record could not be read, or it holds no preference.
  std::optional<bool> storedPreference() const {
    auto rec = layout::readInstallJSON(root);
    return rec ? rec->AutostartEnabled : std::nullopt;
  }
  RecordedItem refreshed() {
    refreshTrayAutostartMenu(root, item);
    return host.item(item.id());
  }
  // The root is a parameter so that a test can pass another spelling of it, while the helpers that
  // check the outcome keep using the absolute one.
  RecordedItem toggled(const std::string& rootArg) {
    toggleTrayAutostart(rootArg, item, processLogger());
    return host.item(item.id());
  }
  std::string loginItem() const { return std::string(platform::loginItem().displayName); }

  // Both variables point into the base class's temporary folder, which is built before the members
  // of this class.
  velmorant::test::ScopedEnv home{"HOME", dir.path("home")};
  velmorant::test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path("config")};
  RecordingHost host;
  TrayItem item{host, host.addCheckbox("Запускать при входе в систему",
                                       "Автозапуск Velmorant daemon при входе в систему", false)};
  std::shared_ptr<StringWriter> log = std::make_shared<StringWriter>();
};

TEST_F(AutostartItem, FlipsThePreferenceAndTheLoginItem) {
  writeInstall();  // no preference stored: on
  RecordedItem i = refreshed();
  EXPECT_EQ(i.title(), "Запускать при входе в систему");
  EXPECT_TRUE(i.checked);
  // No entry has been written yet, and still the box is ticked: only the tooltip reports the gap.
  EXPECT_EQ(i.tooltip, "Автозапуск включен, но " + loginItem() + " отсутствует");

  // On -> off: stored, login item removed (it was never there), unchecked.
  i = toggled(root);
  // An empty optional does not equal false, so this also proves that a value was stored.
  EXPECT_EQ(storedPreference(), false);
  EXPECT_FALSE(pathExists(entry()));
  EXPECT_FALSE(i.checked);
  EXPECT_TRUE(i.enabled);
  EXPECT_EQ(i.tooltip, "Автозапуск выключен: daemon не будет восстанавливать " + loginItem());
  EXPECT_NE(log->str().find(": daemon: autostart disabled\n"), std::string::npos);

  // Off -> on: the daemon of this root is registered.
  i = toggled(root);
  EXPECT_EQ(storedPreference(), true);
  EXPECT_TRUE(i.checked);
  EXPECT_TRUE(i.enabled);
  EXPECT_EQ(i.tooltip, "Автозапуск включен: " + loginItem() + " настроен для текущей установки");
  EXPECT_NE(log->str().find(": daemon: autostart enabled\n"), std::string::npos);
  auto text = readFile(entry());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(platform::gnulinux::desktopExecArg(layout::daemonExePath(root)) +
                       " -daemon " + platform::gnulinux::desktopExecArg(root)),
            std::string::npos)
      << *text;

  // And off again removes it.
  toggled(root);
  EXPECT_FALSE(pathExists(entry()));
}

TEST_F(AutostartItem, ARelativeRootIsRegisteredAbsolute) {
  // The preference starts as off, so the single toggle below turns it on and writes the entry.
  writeInstall("2", "system", "Python 3", false);
  const std::string relative = std::filesystem::relative(root).string();
  // Guards the premise: with an absolute path here the test would pass without proving anything.
  ASSERT_NE(relative.front(), '/');
  toggled(relative);
  auto text = readFile(entry());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(" -daemon " + platform::gnulinux::desktopExecArg(root)), std::string::npos)
      << *text;
  EXPECT_EQ(text->find(relative), std::string::npos) << *text;
}

TEST_F(AutostartItem, UnreadableRecordOnlyLogs) {
  // No install record was written in this test, so the refresh finds none, clears the tick and
  // puts the reason in the tooltip.
  RecordedItem i = refreshed();
  EXPECT_FALSE(i.checked);
  const std::string readError =
      "open " + layout::installJSONPath(root) + ": no such file or directory";
  EXPECT_EQ(i.tooltip, "Не удалось прочитать настройку автозапуска: " + readError);

  i = toggled(root);
  EXPECT_NE(log->str().find(": daemon: read autostart preference failed: " + readError + "\n"),
            std::string::npos)
      << log->str();
  // A toggle that cannot read the preference must create neither a record nor an entry. The item
  // stays enabled, so it can be clicked again.
  EXPECT_FALSE(pathExists(layout::installJSONPath(root)));
  EXPECT_FALSE(pathExists(entry()));
  EXPECT_TRUE(i.enabled);
  EXPECT_FALSE(i.checked);
}

TEST_F(AutostartItem, FailedRegistrationKeepsTheStoredPreference) {
  writeInstall("2", "system", "Python 3", false);
  // The autostart folder cannot be made under a file.
  ASSERT_FALSE(writeFile(dir.path("config"), "not a folder"));
  RecordedItem i = toggled(root);
  // The record started as false, so true comes from this click and was kept although the
  // registration failed.
  EXPECT_EQ(storedPreference(), true);
  EXPECT_TRUE(i.checked);
  EXPECT_TRUE(i.enabled);
  EXPECT_NE(log->str().find(": daemon: enable autostart failed: "), std::string::npos)
      << log->str();
  // Only the start is compared, because the reason for the failure follows it.
  EXPECT_EQ(i.tooltip.rfind("Автозапуск включен, но " + loginItem() + " недоступен: ", 0), 0u)
      << i.tooltip;
}

}  // namespace
}  // namespace velmorant::tray
