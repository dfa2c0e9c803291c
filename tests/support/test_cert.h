// Self-signed TLS certificates for tests: each is its own root, for the subject alternative
// names given (e.g. "IP:127.0.0.1,DNS:localhost"), valid from an hour ago for an hour.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace test_support {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text is copied out by length
// here, before make_cert frees the BIO.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline TestCert make_cert(const char* alt_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 numbers its versions from zero: 2 means version 3, the one that may carry the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Local Test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // CA:TRUE and keyCertSign let a client that loads this certificate as its root accept the same
  // certificate from the server.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            std::pair{NID_subject_alt_name, alt_names}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the names, dates, key and extensions set above, so signing has to come
  // after them.
  X509_sign(x, key, EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, x);
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestCert out{bio_text(c), bio_text(k)};
  BIO_free(c);
  BIO_free(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The certificate and its key as PEM files (the key readable by its user alone).
inline bool write_cert_files(const TestCert& cert, const std::filesystem::path& cert_path,
                             const std::filesystem::path& key_path) {
  namespace fs = std::filesystem;
  std::ofstream(cert_path, std::ios::binary) << cert.cert_pem;
  { std::ofstream(key_path, std::ios::binary); }
  std::error_code ec;
  // The key file is still empty here; its text is appended once the mode is narrowed, so it is not
  // exposed under wider default permissions.
  fs::permissions(key_path, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return false;
  std::ofstream(key_path, std::ios::binary | std::ios::app) << cert.key_pem;
  // The sizes on disk show whether both writes arrived whole. A failing file_size gives the
  // largest uintmax_t, which matches neither text.
  return fs::file_size(cert_path, ec) == cert.cert_pem.size() && fs::file_size(key_path, ec) == cert.key_pem.size();
}

}  // namespace test_support
