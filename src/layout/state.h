// The runtime state files: JSON state documents and plain-text applied
// version files, each replaced whole (core/files.h, writeFileDurably), and
// request files. Writers never report
// failures to their caller (the previous document stays); readers fall back
// to zero values. Functions may block on file I/O; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "layout/install_record.h"

namespace velmorant::layout {

// What the updaters write: always a detail, the error only when there is one,
// and the time of writing.
struct UpdateStateDocument {
  std::string Status;
  std::int64_t Version = 0;
  std::int64_t Available = 0;
  std::string Detail;
  std::string Error;
  std::string UpdatedUTC;

  static constexpr auto jsonFields() {
    using D = UpdateStateDocument;
    return std::make_tuple(
        json::field("status", &D::Status), json::field("version_int", &D::Version),
        json::field("available_version_int", &D::Available), json::field("detail", &D::Detail),
        json::field("error", &D::Error, json::OmitEmpty),
        json::field("updated_utc_string", &D::UpdatedUTC));
  }
};

// The form the tray reads every document in, and the supervisor writes:
// "error" always present, no time stamp.
struct trayUpdateState {
  std::string Status;
  std::int64_t Version = 0;
  std::int64_t Available = 0;
  std::string Detail;
  std::string ErrorString;

  static constexpr auto jsonFields() {
    using T = trayUpdateState;
    return std::make_tuple(
        json::field("status", &T::Status), json::field("version_int", &T::Version),
        json::field("available_version_int", &T::Available), json::field("detail", &T::Detail),
        json::field("error", &T::ErrorString));
  }
};

struct syncStateDoc {
  std::string Status;
  std::int64_t Version = 0;
  std::string Detail;
  std::string Error;
  std::string Updated;

  static constexpr auto jsonFields() {
    using S = syncStateDoc;
    return std::make_tuple(
        json::field("status", &S::Status), json::field("version", &S::Version, json::OmitEmpty),
        json::field("detail", &S::Detail, json::OmitEmpty),
        json::field("error", &S::Error, json::OmitEmpty), json::field("updated", &S::Updated));
  }
};

// The current time as the documents carry it: UTC, RFC 3339, whole seconds.
std::string stateTimestampNow();

// Writes an UpdateStateDocument; with a logger, failures are logged as
// "<prefix>: encode state: %v", "<prefix>: write state tmp: %v",
// "<prefix>: rename state: %v".
void writeUpdateStateDocument(const std::string& path, const UpdateStateDocument& doc,
                              Logger* logger, std::string_view logPrefix);

// Writes the trayUpdateState form (available version always 0).
void writeWebserverState(const std::string& path, std::string_view status, std::int64_t version,
                         std::string_view detail, std::string_view errorText, Logger* logger);

// Writes a syncStateDoc; never logs.
void writeSyncStateDocument(const std::string& path, const syncStateDoc& doc);

// Reads any state document into the tray's form; the record is returned
// (zero values where the document has none) together with the error.
std::pair<trayUpdateState, Error> readTrayUpdateState(const std::string& path);

// The version, a line feed and nothing else (0644), replaced whole.
Error writeAppliedVersionFile(const std::string& path, std::int64_t version);
Error writeDaemonAppliedVersion(const std::string& path, std::int64_t version);
// The trimmed decimal content of an applied version file; 0 when the file
// is missing, unreadable or not a number.
std::int64_t readVersionIntFromFile(const std::string& path);
std::int64_t readWebserverVersionInt(const std::string& root);
// applied_daemon_version when above 0, else the install record's installer version.
std::int64_t readDaemonVersionInt(const std::string& root);
// Writes the record's installer version to applied_daemon_version when it is
// a number of at least 1; errors are ignored.
void ensureAppliedDaemonVersionFromInstallRecord(const std::string& root, const installRecord& rec);

// Finishes a rollback of a self-update that a power cut or a kill stopped
// after the previous executable was back but before the records were: when
// the rollback's note names a version, the record's installer version is set
// to it (and written), then the note goes. Called at daemon start before
// ensureAppliedDaemonVersionFromInstallRecord; errors are ignored.
void finishDaemonRollback(const std::string& root, installRecord& rec);

// Takes a request file: true when it existed (it is deleted; a failed
// deletion is logged with deleteFailedFmt and still counts as taken).
bool consumeRequestFile(const std::string& path, Logger* logger, FmtLoc deleteFailedFmt,
                        FmtLoc takenMessage);

}  // namespace velmorant::layout
