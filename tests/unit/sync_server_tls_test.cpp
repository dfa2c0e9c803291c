// The sync server over TLS: with --tls-cert and --tls-key it serves HTTPS and WSS, and the
// project's client reaches it when it trusts the certificate.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <future>
#include <sstream>

#include "https.h"
#include "sync_client.h"
#include "tests/support/sync_server_process.h"
#include "tests/support/test_cert.h"
#include "tests/support/test_support.h"

namespace {

namespace sc = qor_shared::sync_client;

// Drives one coroutine to its end on the calling thread and hands back its value; an exception
// thrown inside it comes out of get().
template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> call) {
  auto done = boost::asio::co_spawn(ioc, std::move(call), boost::asio::use_future);
  // A context that ran out of work stays stopped, and run_for would then return at once, so each
  // call restarts it first.
  ioc.restart();
  ioc.run_for(std::chrono::seconds(30));
  return done.get();
}

TEST(SyncServerTls, ServesHttpsAndWssWithTheGivenCertificate) {
  // sodium_init gives 0 the first time and 1 when already initialised; only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  test_support::TempDir dir;
  const auto cert = test_support::make_cert("IP:127.0.0.1");
  ASSERT_TRUE(test_support::write_cert_files(cert, dir.path() / "cert.pem", dir.path() / "key.pem"));
  test_support::SyncServerProcess::Options options;
  options.args = {"--tls-cert", (dir.path() / "cert.pem").string(), "--tls-key", (dir.path() / "key.pem").string()};
  auto server = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(server) << server.error().full();
  const std::string url = (*server)->url();
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;

  auto trusted = qor_shared::https::tls_context(cert.cert_pem);
  ASSERT_TRUE(trusted) << trusted.error().full();
  sc::ClientOptions client;
  client.tls = *trusted;
  boost::asio::io_context ioc;
  std::vector<std::uint8_t> verifier(32, 7), wrapped(73, 9);
  auto account = run(ioc, sc::SyncClient::create_account(url, "laptop", verifier, wrapped, client));
  ASSERT_TRUE(account) << account.error().display();
  auto device = sc::SyncClient::create(url, account->device_token.view(), client);
  ASSERT_TRUE(device);
  auto pulled = run(ioc, device->pull(0, 10));
  ASSERT_TRUE(pulled) << pulled.error().display();
  EXPECT_TRUE(pulled->records.empty());

  // A client with the public roots only does not trust this certificate.
  auto untrusted = run(ioc, sc::SyncClient::create_account(url, "x", std::vector<std::uint8_t>(32, 8), wrapped));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is(sc::SyncError::Kind::Network)) << untrusted.error().display();

  // The live channel over wss: its first frame arrives, then the server's close on stop.
  std::atomic<int> frames{0};
  // Spawned directly instead of through run, because the channel stays open until the server stops
  // and the test must act in between.
  auto live =
      boost::asio::co_spawn(ioc, device->live([&](const sc::LiveFrame&) { ++frames; }), boost::asio::use_future);
  ioc.restart();
  // Runs in slices of 50 ms, at most 100 of them (about 5 seconds), and ends after the slice in
  // which a frame was counted.
  for (int i = 0; i < 100 && frames.load() == 0; ++i) ioc.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(frames.load(), 1);
  // stop() gets its own thread so that this one can keep running ioc, where the client handles the
  // close.
  std::thread stopper([&] { (*server)->stop(); });
  ioc.run_for(std::chrono::seconds(10));
  stopper.join();
  // The zero wait only asks whether the coroutine has ended; get() on an unfinished one would
  // block, as nothing runs ioc any more.
  ASSERT_EQ(live.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto ended = live.get();
  EXPECT_TRUE(ended) << ended.error().display();
}

}  // namespace
