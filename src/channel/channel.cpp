/*
 * Fetches a channel's manifest and downloads payloads, trying the candidate URLs of an address in
 * turn until one passes. fetchManifestBody() verifies the signature, when there are keys, before
 * the caller's decode sees the body, and can keep verified manifests in a PollSession for
 * conditional requests. downloadAndVerify() streams a payload through a Receiver into a temporary
 * file beside the target, which takes the target's place only after the size and digest checks.
 * Failures at single candidates become notes, joined into one error when no candidate is left.
 */
#include "channel/channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "deploy/deployment.h"
#include "download/mirrors.h"
#include "download/hashing_writer.h"
#include "download/sha256.h"
#include "net/http.h"
#include "net/url.h"
#include "sign/manifest.h"

namespace velmorant::channel {

namespace {

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Ends a transfer whose answer is not wanted; never reaches a caller.
Error unwantedAnswer() { return Error::New("unwanted answer"); }

// The temporary file of one attempt, written and hashed on a helper thread
// while the next bytes arrive. Closed and removed on every way out unless it
// was put in place.
class Receiver {
 public:
  // path_ is set only after the file has been opened, so created() also tells whether there is a
  // file to remove. The writer uses the descriptor held by fd_, so fd_ must be filled first and
  // stay open as long as the writer lives.
  Error create(const std::string& path, mode_t mode) {
    auto fd = openFile(path, O_RDWR | O_CREAT | O_TRUNC, mode);
    if (!fd) return fd.error();
    path_ = path;
    fd_ = std::move(*fd);
    writer_ = std::make_unique<download::HashingFileWriter>(fd_.get(), path_);
    return {};
  }
  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::int64_t count() const { return count_; }

  Error add(std::string_view chunk) {
    // Counts bytes as they are handed over; they may still be on their way to the file until
    // finish().
    count_ += static_cast<std::int64_t>(chunk.size());
    return writer_->write(chunk);
  }

  // Writes what is left, flushes the file to disk and closes it: a file
  // that is put in place is whole on disk before its name says so.
  Error finish() {
    // The writer has to be done and gone before the descriptor is synced and closed, because it
    // writes through that descriptor. A write or sync error takes precedence over a close error.
    // path_ stays set, so the file is still removed unless placed() follows.
    auto digest = writer_->finish();
    writer_.reset();
    Error e = digest ? syncFile(fd_.get(), path_) : digest.error();
    if (digest) digest_ = std::move(*digest);
    Error closeErr = fd_.close(path_);
    return e ? e : closeErr;
  }
  // Ends a broken transfer without syncing and hands back the close error; the file itself is left
  // for the destructor to remove.
  Error close() {
    writer_.reset();
    return fd_.close(path_);
  }
  // The SHA-256 of what was written, once finish() succeeded.
  const std::string& digest() const { return digest_; }
  // Gives up ownership of the file, so the destructor no longer removes it.
  void placed() { path_.clear(); }
  ~Receiver() {
    writer_.reset();
    (void)fd_.close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  UniqueFd fd_;
  std::unique_ptr<download::HashingFileWriter> writer_;
  std::int64_t count_ = 0;
  std::string digest_;
};

// One GET's answer: the body of a 2xx answer, the status of any other, or
// the error of the request (building, client, transport, cancellation, a
// body above cap: tooLarge); the final answer's status code and header lines.
struct Answer {
  std::string body;
  // Set for an answer outside 2xx; error then stays empty, so callers test this one first.
  std::string badStatus;
  Error error;
  // Sets a body above the cap apart from other errors, which verifyAtCandidate() words
  // differently.
  bool overCap = false;
  int statusCode = 0;
  std::vector<net::Header> headers;
};

// Runs one request and sorts how it ended into an Answer. An error returned by a handler makes
// send() fail, so an unwanted status and a body above the cap both end as failed responses, told
// apart by badStatus and overCap.
Answer get(const Context& ctx, const std::string& url, std::size_t cap, std::string_view tooLarge,
           const ManifestFetch& how, std::vector<net::Header> extraHeaders = {}) {
  Answer answer;
  net::Request request;
  request.url = url;
  auto client = download::httpClientForVelmorantGET(request, how.timeLimit);
  if (!client) {
    answer.error = client.error();
    return answer;
  }
  client->stall = how.stall;
  if (how.session) client->pool = how.session->pool();
  for (auto& h : extraHeaders) request.headers.push_back(std::move(h));
  net::ResponseHandler handler;
  handler.onHead = [&](const net::Response& head) -> Error {
    // Recorded before the status is judged, so that a 304 or a refusal still brings its headers to
    // the session.
    answer.statusCode = head.statusCode;
    answer.headers = head.headers;
    if (isSuccess(head.statusCode)) return {};
    answer.badStatus = head.status;
    return unwantedAnswer();
  };
  handler.onBody = [&](std::string_view chunk) -> Error {
    // Tested before appending, so body never exceeds cap, and exactly cap bytes are accepted: with
    // cap 10 and 8 bytes held, a chunk of 2 is taken and one of 3 ends the transfer.
    if (answer.body.size() + chunk.size() > cap) {
      answer.overCap = true;
      return Error::New(std::string(tooLarge));
    }
    answer.body.append(chunk);
    return {};
  };
  auto response = client->send(request, handler, ctx.token());
  // After a bad status the failure is only the handler's own stop signal, so it is dropped.
  if (answer.badStatus.empty() && !response) answer.error = response.error();
  return answer;
}

// The server a candidate reaches, as Retry-After applies to it: its host
// name, also when the candidate is its direct address.
std::string serverOf(const std::string& url) {
  // A URL that does not parse serves as its own key. Since a host and its direct address share one
  // key, a Retry-After received through one holds back the other too.
  auto u = net::parseURL(url);
  if (!u) return url;
  auto route = download::directAddressRoute(*u);
  return route.isAddress && !route.hostName.empty() ? route.hostName : u->hostname();
}

// An empty list turns off signature checks by default and lets requireSignedDigest() accept an
// empty digest.
std::vector<std::string> deploymentKeys() {
  const auto& listed = deploy::current().publisherKeys;
  return {listed.begin(), listed.end()};
}

// The signature served beside the manifest at url, checked against the keys
// together with the manifest's expiry; on success signature holds it.
Error verifyAtCandidate(const Context& ctx, const std::string& url, std::string_view manifest,
                        const std::vector<std::string>& keys, const ManifestFetch& how,
                        std::string& signature) {
  const std::string sigURL = sign::signatureURL(url);
  Answer sig = get(ctx, sigURL, kSignatureBodyCap, "manifest signature malformed: too large", how);
  // A bad status and a failed request both count as a missing signature; only an oversized body
  // keeps its "malformed" wording.
  if (!sig.badStatus.empty()) {
    return errorf("manifest signature missing: %s status=%s", net::redactURL(sigURL),
                  sig.badStatus);
  }
  if (sig.error) {
    if (sig.overCap) return sig.error;
    return Error::Caused(
        velmorant::format("manifest signature missing: %s: %v", net::redactURL(sigURL), sig.error),
        sig.error);
  }
  // Filled before the check, so the caller must not use it after an error.
  signature = std::move(sig.body);
  return sign::verifyManifest(manifest, signature, keys, std::chrono::system_clock::now());
}

const std::function<Error(const std::string&, const std::string&)> kPlaceByRename =
    [](const std::string& tmp, const std::string& target) -> Error {
  // A target that does not exist yet is no error. The temporary file lies in the target's
  // directory, which keeps the rename within one directory.
  if (Error e = removePath(target); e && !e.isNotExist()) return e;
  return renamePath(tmp, target);
};

}  // namespace

// The manifest's signature covers the payload only through this digest. With keys an empty digest
// is therefore refused, because the download code takes it to mean there is nothing to compare.
Error requireSignedDigest(std::string_view sha256) {
  if (deploymentKeys().empty() || !trimSpace(sha256).empty()) return {};
  return Error::New("invalid manifest: payload_sha256_string empty (required with publisher keys)");
}

Error fetchManifestBody(const Context& ctx, std::string_view channelURL,
                        const std::function<Error(std::string_view body)>& decode,
                        const ManifestFetch& how) {
  // A list given in how replaces the deployment's even when it is empty, which turns signature
  // checks off for this fetch.
  const std::vector<std::string> keys = how.publisherKeys ? *how.publisherKeys : deploymentKeys();
  PollSession* session = how.session;
  std::vector<std::string> notes;
  for (const auto& url : download::velmorantURLCandidates(channelURL)) {
    const std::string shown = net::redactURL(url);
    const std::string server = serverOf(url);
    if (session) {
      // No request goes to a server that asked for a pause. The rest of the wait is rounded up to
      // whole seconds, so 1.2 seconds left counts as 2.
      if (auto left = session->leftAlone(server)) {
        notes.push_back(velmorant::format("%s: left alone after Retry-After for another %s", shown,
                               formatDuration(std::chrono::ceil<std::chrono::seconds>(*left))));
        continue;
      }
    }
    // Looked up before the request, and only when conditional headers go with it: a 304 has no
    // body, so it can be used only with the stored copy.
    std::optional<VerifiedManifest> kept;
    std::vector<net::Header> conditional;
    if (session) {
      conditional = session->conditionalHeaders(url);
      if (!conditional.empty()) kept = session->verified(url);
    }
    Answer manifest = get(ctx, url, how.bodyCap, "manifest too large", how, conditional);
    // Comes before the outcome is judged, because Retry-After usually accompanies an error status.
    // The code is 0 when no answer arrived.
    if (session) session->noteAnswer(server, manifest.statusCode, manifest.headers);
    // Without a stored copy a 304 falls through to the bad-status branch below.
    if (manifest.statusCode == 304 && kept) {
      // Unchanged since it was verified: the same manifest and signature,
      // still under the keys and before the expiry of now.
      if (!keys.empty()) {
        if (Error e = sign::verifyManifest(kept->manifest, kept->signature, keys,
                                           std::chrono::system_clock::now())) {
          // Drops the stored copy, so that the next poll does not rest on a manifest that fails
          // its check.
          session->forget(url);
          notes.push_back(velmorant::format("%s: %v", shown, e));
          continue;
        }
      }
      // An unchanged manifest is decoded as well, so the caller gets its contents from each
      // successful fetch.
      if (Error e = decode(kept->manifest)) {
        session->forget(url);
        notes.push_back(velmorant::format("%s decode: %v", shown, e));
        continue;
      }
      return {};
    }
    if (!manifest.badStatus.empty()) {
      notes.push_back(velmorant::format("%s status=%s", shown, manifest.badStatus));
      continue;
    }
    if (manifest.error) {
      notes.push_back(velmorant::format("%s: %v", shown, manifest.error));
      continue;
    }
    std::string signature;
    if (!keys.empty()) {
      // Verification comes first, so with keys set decode receives only bytes whose signature and
      // expiry were accepted.
      if (Error e = verifyAtCandidate(ctx, url, manifest.body, keys, how, signature)) {
        if (session) session->forget(url);
        notes.push_back(velmorant::format("%s: %v", shown, e));
        continue;
      }
    }
    // A decode error moves on to the next candidate, so decode can run several times in one fetch
    // and must cope with an earlier failed call. It must not hold on to the view, as the body does
    // not outlive this round.
    if (Error e = decode(manifest.body)) {
      if (session) session->forget(url);
      notes.push_back(velmorant::format("%s decode: %v", shown, e));
      continue;
    }
    if (session) {
      // Reached only after the checks above, so a rejected manifest is not stored. The body and
      // signature are moved away here and must not be read afterwards; without keys the signature
      // is empty.
      session->keepVerified(url, manifest.headers, std::move(manifest.body), std::move(signature));
    }
    return {};
  }
  // Also reached without a single request when every candidate was left alone.
  return errorf("manifest fetch failed: %s", joinStrings(notes, " | "));
}

Result<std::string> fileSHA256(const std::string& path) { return download::fileSHA256(path); }

// Runs the cheap tests before hashing the file. A size of 0 or less and a blank digest each mean
// unknown and skip their test, so with neither known an existing path that is not a directory
// matches.
bool payloadFileMatches(const std::string& path, std::string_view sha256, std::int64_t size) {
  auto st = statPath(path);
  if (!st || S_ISDIR(st->st_mode)) return false;
  if (size > 0 && static_cast<std::int64_t>(st->st_size) != size) return false;
  std::string_view want = trimSpace(sha256);
  if (want.empty()) return true;
  auto digest = fileSHA256(path);
  // A file that cannot be hashed counts as different, which makes downloadAndVerify() fetch it
  // anew.
  return digest && equalFoldASCII(*digest, want);
}

Error downloadAndVerify(const Context& ctx, std::string_view url, std::string_view sha256,
                        std::int64_t size, const std::string& target, const VerifiedDownload& how) {
  // A target that already matches is left as it is, with no request made.
  if (payloadFileMatches(target, sha256, size)) return {};
  std::vector<std::string> notes;
  for (const auto& candidate : download::velmorantURLCandidates(url)) {
    Error e = downloadAndVerifyOnce(ctx, candidate, sha256, size, target, how);
    if (!e) return {};
    notes.push_back(velmorant::format("%s: %v", net::redactURL(candidate), e));
  }
  // allFailed is a format text that takes the joined notes as its argument.
  return errorf(how.allFailed, joinStrings(notes, " | "));
}

Error downloadAndVerifyOnce(const Context& ctx, std::string_view url, std::string_view sha256,
                            std::int64_t size, const std::string& target,
                            const VerifiedDownload& how) {
  net::Request request;
  request.url = std::string(url);
  auto client = download::httpClientForVelmorantGET(request, how.timeLimit);
  if (!client) return client.error();
  client->stall = how.stall;

  // Owns the temporary file from here on: a return before placed() removes it through the
  // destructor.
  Receiver file;
  std::string badStatus;
  std::int64_t declared = -1;
  net::ResponseHandler handler;
  // The directory and the temporary file are made only after a 2xx head, so a refused request
  // leaves nothing on disk. An error in making them ends the transfer and comes back as the error
  // of the response.
  handler.onHead = [&](const net::Response& head) -> Error {
    if (!isSuccess(head.statusCode)) {
      badStatus = head.status;
      return unwantedAnswer();
    }
    declared = head.contentLength;
    const std::string dir = dirName(target);
    if (Error e = how.makeDirectory ? how.makeDirectory(dir) : mkdirAll(dir, kDirMode)) return e;
    // The clock value in nanoseconds goes into the name to keep attempts on the same target apart.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return file.create(velmorant::format("%s.%d.tmp", target, ns), how.mode);
  };
  handler.onBody = [&](std::string_view chunk) { return file.add(chunk); };

  auto response = client->send(request, handler, ctx.token());
  // The status is tested first, because the response error would then be only the handler's stop
  // signal.
  if (!badStatus.empty()) return errorf("status=%s", badStatus);
  if (!file.created()) return response.error();  // nothing received: the request's own error
  if (!response) {
    // Closed here and not left to the destructor, which would drop the close error.
    Error closeErr = file.close();
    if (closeErr) return errorf(how.streamAndClose, response.error(), closeErr);
    return response.error();
  }
  if (Error e = file.finish()) return e;

  const std::int64_t got = file.count();
  // The caller's size is compared before the length the server declared: with size 100 and both
  // declared and got at 90, the error is "got=90 expected=100". Values of 0 or less are unknown
  // and not compared.
  if (size > 0 && got != size) {
    return errorf("payload size mismatch: got=%d expected=%d", got, size);
  }
  if (declared > 0 && declared != got) {
    return errorf("payload transfer size mismatch: got=%d expected=%d", got, declared);
  }
  const std::string digest = file.digest();
  // An empty digest skips the comparison; otherwise surrounding space and letter case do not
  // matter.
  if (!sha256.empty() && !equalFoldASCII(digest, trimSpace(sha256))) {
    return Error::New(std::string(how.digestMismatch));
  }
  // Finds out, when asked to, whether the closed temporary file is still there, and returns that
  // error in place of one from the placing step.
  if (how.recheckBeforePlacing) {
    if (auto st = statPath(file.path()); !st) return st.error();
  }
  const auto& place = how.putInPlace ? how.putInPlace : kPlaceByRename;
  if (Error e = place(file.path(), target)) return e;
  // Must come after a successful placement: when placing fails, the path is still set and the
  // destructor removes the temporary file.
  file.placed();
  return {};
}

}  // namespace velmorant::channel
