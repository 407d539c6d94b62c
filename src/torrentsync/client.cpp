// The only file that includes libtorrent: its headers are slow to compile
// and its types stay out of every other file.
#include "torrentsync/client.h"

#include <netdb.h>
#include <sys/socket.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <exception>
#include <functional>
#include <iterator>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/socket_type.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <mutex>
#include <utility>

#include "core/path.h"
#include "core/stop.h"
#include "core/text.h"

namespace lt = libtorrent;

namespace velmorant::torrentsync {

Result<std::vector<PeerAddress>> resolvePeerAddress(const std::string& hostPort) {
  std::string_view text = trimSpace(hostPort);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error::New("missing port");
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = parseDecimalInt64(text.substr(colon + 1));
  if (host.empty() || !port || *port < 1 || *port > 65535) return Error::New("invalid address");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Error::New(velmorant::format("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  std::vector<PeerAddress> out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    char ip[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      out.push_back({ip, static_cast<std::uint16_t>(*port)});
    }
  }
  ::freeaddrinfo(found);
  if (out.empty()) return Error::New(velmorant::format("lookup %s: no address", host));
  return out;
}

struct Metainfo::Params {
  lt::add_torrent_params atp;
};

Result<Metainfo> Metainfo::load(const std::string& path) {
  try {
    Metainfo m;
    auto params = std::make_shared<Params>();
    params->atp = lt::load_torrent_file(path);
    m.name_ = params->atp.ti->name();
    m.params_ = std::move(params);
    return m;
  } catch (const lt::system_error& e) {
    return Error::New(velmorant::format("%s: %s", path, e.code().message()));
  } catch (const std::exception& e) {
    return Error::New(velmorant::format("%s: %s", path, e.what()));
  }
}

namespace {

std::string hashHex(const lt::sha1_hash& h) {
  return hexLower(reinterpret_cast<const unsigned char*>(h.data()), h.size());
}

}  // namespace

std::string Metainfo::infoHashHex() const { return hashHex(params_->atp.ti->info_hashes().v1); }

std::vector<TorrentFile> Metainfo::files() const {
  const lt::file_storage& fs = params_->atp.ti->files();
  const std::string top = name_ + "/";
  std::vector<TorrentFile> out;
  for (lt::file_index_t i : fs.file_range()) {
    if (fs.pad_file_at(i)) continue;
    std::string path = fs.file_path(i);
    if (hasPrefix(path, top)) path.erase(0, top.size());
    out.push_back({std::move(path), fs.file_size(i)});
  }
  return out;
}

Result<std::string> magnetInfoHashHex(const std::string& magnet) {
  lt::error_code ec;
  lt::add_torrent_params atp = lt::parse_magnet_uri(magnet, ec);
  if (ec) return Error::New(velmorant::format("magnet: %s", ec.message()));
  if (!atp.info_hashes.has_v1()) return Error::New("magnet: no v1 info hash (btih)");
  return hashHex(atp.info_hashes.v1);
}

Result<CreatedTorrent> createTorrent(const std::string& dir,
                                     const std::vector<TorrentFile>& files) {
  if (files.empty()) return Error::New("no files to put into a torrent");
  const std::string name = baseName(dir);
  try {
    lt::file_storage fs;
    for (const TorrentFile& f : files) fs.add_file(name + "/" + f.path, f.size);
    lt::create_torrent ct(fs, 0, lt::create_torrent::v1_only);
    ct.set_creation_date(0);
    lt::error_code ec;
    lt::set_piece_hashes(ct, dirName(dir), ec);
    if (ec) return Error::New(velmorant::format("hash %s: %s", dir, ec.message()));
    CreatedTorrent out;
    lt::bencode(std::back_inserter(out.metainfo), ct.generate());
    const lt::torrent_info ti(
        lt::span<const char>(out.metainfo.data(), static_cast<std::ptrdiff_t>(out.metainfo.size())),
        lt::from_span);
    out.magnet = lt::make_magnet_uri(ti);
    out.infoHashHex = hashHex(ti.info_hashes().v1);
    return out;
  } catch (const lt::system_error& e) {
    return Error::New(velmorant::format("create torrent of %s: %s", dir, e.code().message()));
  } catch (const std::exception& e) {
    return Error::New(velmorant::format("create torrent of %s: %s", dir, e.what()));
  }
}

namespace {

lt::settings_pack clientSettings(const ClientOptions& o) {
  using sp = lt::settings_pack;
  lt::settings_pack p;
  const std::string port = std::to_string(o.listenPort);
  p.set_str(sp::listen_interfaces, "0.0.0.0:" + port + ",[::]:" + port);
  // The port peers are told of, or none: a busy one is reported, not
  // silently swapped for the next one or one the system picks.
  p.set_int(sp::max_retry_port_bind, 0);
  p.set_bool(sp::listen_system_port_fallback, false);
  // No port forwarding, and no announcements beyond the peers and trackers
  // we are given: local discovery would multicast on the user's network.
  p.set_bool(sp::enable_upnp, false);
  p.set_bool(sp::enable_natpmp, false);
  p.set_bool(sp::enable_lsd, false);
  p.set_bool(sp::enable_dht, !o.noDHT);
  p.set_int(sp::alert_queue_size, o.alertQueueSize);
  p.set_int(sp::alert_mask, lt::alert_category::status | lt::alert_category::error |
                                lt::alert_category::storage | lt::alert_category::piece_progress |
                                lt::alert_category::file_progress);
  // Peers on one host (several clients, or loopback) are separate peers.
  p.set_bool(sp::allow_multiple_connections_per_ip, true);
  // A bootstrap peer that is not up yet is tried again soon, and never given up.
  p.set_int(sp::min_reconnect_time, 2);
  p.set_int(sp::max_failcount, 1000);
  p.set_int(sp::peer_connect_timeout, 5);
  // Closing must not wait long for trackers that do not answer.
  p.set_int(sp::stop_tracker_timeout, 2);
  // TCP only for our own connections: uTP is far slower on fast links and on
  // loopback; peers that only speak uTP can still connect to us.
  p.set_bool(sp::enable_outgoing_utp, false);
  p.set_int(sp::mixed_mode_algorithm, sp::prefer_tcp);
  // Keep enough requests and send buffer in flight to fill a fast link.
  p.set_int(sp::max_out_request_queue, 1500);
  p.set_int(sp::request_queue_time, 2);
  p.set_int(sp::send_buffer_watermark, 8 * 1024 * 1024);
  p.set_int(sp::send_buffer_low_watermark, 1024 * 1024);
  p.set_int(sp::max_queued_disk_bytes, 16 * 1024 * 1024);
  p.set_int(sp::hashing_threads, 2);
  return p;
}

std::vector<lt::tcp::endpoint> endpoints(const std::vector<PeerAddress>& peers) {
  std::vector<lt::tcp::endpoint> out;
  for (const PeerAddress& peer : peers) {
    lt::error_code ec;
    lt::address addr = lt::make_address(peer.ip, ec);
    if (!ec) out.emplace_back(addr, peer.port);
  }
  return out;
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::vector<lt::tcp::endpoint> peers;
  std::mutex mu;
  StopCondition cv;
  bool alerted = false;
  std::unique_ptr<lt::session> session;
  lt::torrent_handle torrent;
  Error listenFailure;

  // Called on libtorrent's thread when alerts are waiting; must not block.
  void notify() {
    std::lock_guard lock(mu);
    alerted = true;
    cv.notifyAll();
  }

  // Blocks until alerts may be waiting, ctx is cancelled or the deadline passed.
  void waitUntil(const Context& ctx, Clock::time_point deadline) {
    std::unique_lock lock(mu);
    cv.waitUntil(lock, ctx.token(), deadline, [&] { return alerted; });
    alerted = false;
  }

  // Keeps why the session could not listen on some address. libtorrent
  // opens one TCP and one uTP socket per local address (0.0.0.0 and [::] are
  // expanded), and a busy one of the two loses the address for both. Its
  // listen alerts are posted while the session starts, so they wait in the
  // queue once a call into the session has returned. An address family the
  // system lacks is no fault of ours and not kept.
  void keepListenFailures() {
    (void)session->is_listening();
    std::vector<std::string> failures;
    std::vector<lt::alert*> alerts;
    session->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      auto* failed = lt::alert_cast<lt::listen_failed_alert>(a);
      if (!failed) continue;
      const auto e = failed->error;
      if (e == boost::system::errc::address_family_not_supported ||
          e == boost::system::errc::address_not_available) {
        continue;
      }
      const std::string address = failed->address.to_string();
      const std::string host =
          failed->address.is_v6() ? velmorant::format("[%s]", address) : address;
      const char* type = failed->socket_type == lt::socket_type_t::utp ? "uTP" : "TCP";
      failures.push_back(
          velmorant::format("listen %s %s:%d: %s", type, host, failed->port, e.message()));
    }
    if (!failures.empty()) listenFailure = Error::New(joinStrings(failures, "; "));
  }

  void contactPeers() {
    for (const auto& ep : peers) torrent.connect_peer(ep);
  }

  Error add(lt::add_torrent_params atp) {
    atp.save_path = options.dataDir;
    atp.peers.insert(atp.peers.end(), peers.begin(), peers.end());
    // Started at once, never queued or paused by the session.
    atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    lt::error_code ec;
    torrent = session->add_torrent(std::move(atp), ec);
    if (ec) return Error::New(ec.message());
    return {};
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // Destroying the session closes every connection and file and waits for it.
  impl_->session.reset();
#if defined(__GLIBC__)
  // The session's threads allocated in arenas of their own, and glibc keeps
  // what they freed until asked to give it back. A client runs once per
  // channel version, so asking here is cheap.
  ::malloc_trim(0);
#endif
}

Result<std::unique_ptr<Client>> Client::open(const ClientOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->peers = endpoints(options.bootstrapPeers);
  try {
    impl->session = std::make_unique<lt::session>(lt::session_params(clientSettings(options)));
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  Impl* raw = impl.get();
  impl->session->set_alert_notify([raw] { raw->notify(); });
  impl->keepListenFailures();
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

const Error& Client::listenFailure() const { return impl_->listenFailure; }

Error Client::fetch(const Context& ctx, const std::string& magnet, Duration stallLimit,
                    const std::function<void(const std::string& path)>& fileDone) {
  lt::error_code ec;
  lt::add_torrent_params atp = lt::parse_magnet_uri(magnet, ec);
  if (ec) return Error::New(velmorant::format("magnet: %s", ec.message()));
  if (Error e = impl_->add(std::move(atp))) return errorf("add torrent: %w", e);

  bool haveInfo = false;
  std::shared_ptr<const lt::torrent_info> info;
  int verifiedPieces = 0;
  auto stallDeadline = Clock::now() + stallLimit;
  auto nextContact = Clock::now() + impl_->options.peerRetry;
  std::vector<lt::alert*> alerts;
  for (;;) {
    // Alerts only wake this loop: when the queue overflows, the newest are
    // dropped (the finished one among them), so the torrent's own state
    // decides progress and completion.
    impl_->session->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* err = lt::alert_cast<lt::torrent_error_alert>(a)) {
        return Error::New(velmorant::format("torrent: %s", err->message()));
      }
      if (auto* done = lt::alert_cast<lt::file_completed_alert>(a); done && fileDone) {
        if (!info) info = impl_->torrent.torrent_file();
        if (info) fileDone(info->files().file_path(done->index));
      }
    }
    const lt::torrent_status st = impl_->torrent.status({});
    if (st.errc) return Error::New(velmorant::format("torrent: %s", st.errc.message()));
    if (st.has_metadata && !haveInfo) {
      haveInfo = true;
      stallDeadline = Clock::now() + stallLimit;
    }
    if (st.num_pieces > verifiedPieces) {
      verifiedPieces = st.num_pieces;
      stallDeadline = Clock::now() + stallLimit;
    }
    if (st.has_metadata && st.is_finished) return {};
    if (ctx.cancelled()) return ctx.err();
    const auto now = Clock::now();
    if (now >= stallDeadline) {
      return Error::New(velmorant::format("torrent stalled: no %s for %s",
                                          haveInfo ? "newly verified piece" : "metadata",
                                          stallLimit));
    }
    if (now >= nextContact) {
      impl_->contactPeers();
      nextContact = now + impl_->options.peerRetry;
    }
    impl_->waitUntil(ctx, std::min(stallDeadline, nextContact));
  }
}

Error Client::startSeeding(const Metainfo& metainfo) {
  lt::add_torrent_params atp = metainfo.params_->atp;
  // Upload only, and no file wanted: the session then neither requests a
  // piece nor creates, truncates or writes a file under the data directory;
  // pieces that do not match the files there are simply not offered.
  atp.flags |= lt::torrent_flags::upload_mode;
  atp.file_priorities.assign(static_cast<std::size_t>(atp.ti->num_files()), lt::dont_download);
  return impl_->add(std::move(atp));
}

void Client::serve(const Context& ctx) {
  std::vector<lt::alert*> alerts;
  auto nextContact = Clock::now() + impl_->options.peerRetry;
  while (!ctx.cancelled()) {
    impl_->session->pop_alerts(&alerts);
    if (Clock::now() >= nextContact) {
      impl_->contactPeers();
      nextContact = Clock::now() + impl_->options.peerRetry;
    }
    impl_->waitUntil(ctx, nextContact);
  }
}

}  // namespace velmorant::torrentsync
