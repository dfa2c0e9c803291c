// The sync server over TLS: with --tls-cert and --tls-key it serves HTTPS and WSS, and the
// project's client reaches it when it trusts the certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <future>
#include <sstream>

#include "https.h"
#include "sync_client.h"
#include "tests/support/sync_server_process.h"
#include "tests/unit/test_support.h"

namespace {

namespace sc = qor_shared::sync_client;

// A self-signed certificate for 127.0.0.1 (as subjectAltName), written as PEM files.
bool write_certificate(const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                       std::string& pem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
  FILE* c = std::fopen(cert_path.c_str(), "w");
  FILE* k = std::fopen(key_path.c_str(), "w");
  ok = ok && c && k && PEM_write_X509(c, cert) && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(mem, &data);
  pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(mem);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

template <class T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> call) {
  auto done = boost::asio::co_spawn(ioc, std::move(call), boost::asio::use_future);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(30));
  return done.get();
}

TEST(SyncServerTls, ServesHttpsAndWssWithTheGivenCertificate) {
  ASSERT_GE(sodium_init(), 0);
  test_support::TempDir dir;
  std::string pem;
  ASSERT_TRUE(write_certificate(dir.path() / "cert.pem", dir.path() / "key.pem", pem));
  test_support::SyncServerProcess::Options options;
  options.args = {"--tls-cert", (dir.path() / "cert.pem").string(), "--tls-key", (dir.path() / "key.pem").string()};
  auto server = test_support::SyncServerProcess::start(options);
  ASSERT_TRUE(server) << server.error().full();
  const std::string url = (*server)->url();
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;

  auto trusted = qor_shared::https::tls_context(pem);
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
  auto live =
      boost::asio::co_spawn(ioc, device->live([&](const sc::LiveFrame&) { ++frames; }), boost::asio::use_future);
  ioc.restart();
  for (int i = 0; i < 100 && frames.load() == 0; ++i) ioc.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(frames.load(), 1);
  std::thread stopper([&] { (*server)->stop(); });
  ioc.run_for(std::chrono::seconds(10));
  stopper.join();
  ASSERT_EQ(live.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto ended = live.get();
  EXPECT_TRUE(ended) << ended.error().display();
}

}  // namespace
