/*
 * Builds throwaway X.509 material with OpenSSL and returns it both as PEM text and as files. Keys
 * and certificates live in owning pointers while make_cert fills in, extends and signs a
 * certificate; memory BIOs then turn them into PEM strings, and write_pki stores those and fills
 * TestPki. The two public functions differ in whether the leaf is signed by a fresh CA or by
 * itself. Failures surface as exceptions, and the owning pointers release what was built so far.
 */
#include "support/servers/test_ca.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace halvora::testing {
namespace {

// The free function is part of the type, so the deleter holds no state and each alias below names
// the OpenSSL call that releases its object.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

constexpr long VALID_BEFORE_NOW_S = 60 * 60;
constexpr long VALID_AFTER_NOW_S = 2 * 24 * 60 * 60;

// Reports the oldest queued OpenSSL error, then empties the queue so a later failure doesn't pick
// up leftovers from this one.
[[noreturn]] void fail(const std::string& what) {
  std::string text = "test certificate: " + what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

// Fits only calls whose success value is exactly 1. Those returning a pointer or a length, such as
// X509_gmtime_adj and X509_sign, are tested by hand in make_cert.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation");
  return key;
}

void add_name(X509_NAME* name, const std::string& common_name) {
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Halvora tests"),
                                   -1, -1, 0),
        "subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
        "subject");
}

// issuer == nullptr makes the certificate self-signed.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" and "keyid" are computed from the certificates in this context, so the subject's public
  // key must be set before extensions are added, and the issuer must already carry its own key
  // identifier.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) fail("extension " + value);
  // X509_add_ext stores a copy, so ext still owns its object and frees it on return.
  check(X509_add_ext(cert, ext.get(), -1), "adding an extension");
}

struct CertFields {
  std::string common_name;
  bool is_ca = false;
  std::string alt_names;  // "DNS:localhost,IP:127.0.0.1"; empty for none
};

// Pass issuer and issuer_key together, or both null for a self-signed certificate: the first
// supplies the issuer name, the second the signing key.
CertPtr make_cert(const CertFields& fields, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2), "version");

  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial), "serial");
  // The shift clears the top bit and the OR rules out zero, so the serial is positive and fits 63
  // bits: 0 becomes 1, and 4 becomes 2 and then 3.
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), (serial >> 1) | 1), "serial");

  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -VALID_BEFORE_NOW_S)) fail("validity");
  if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALID_AFTER_NOW_S)) fail("validity");
  check(X509_set_pubkey(cert.get(), key), "public key");

  add_name(X509_get_subject_name(cert.get()), fields.common_name);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get())), "issuer");

  add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (issuer) add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (fields.is_ca) {
    add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  }
  if (!fields.alt_names.empty()) add_extension(cert.get(), issuer, NID_subject_alt_name, fields.alt_names);

  // Signing comes last because the signature covers all the fields and extensions set above.
  // Success is the signature's length, hence the test against zero.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) fail("signing");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before the caller frees it.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert), "writing a certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher given the key is written unencrypted, so loading it takes no passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "writing a key");
  return bio_text(bio.get());
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing first flushes the buffer, so the test below also catches a failed final write, besides
  // a failed open.
  out.close();
  if (!out) throw std::runtime_error("test certificate: cannot write " + path.string());
}

// Two DNS names a.test and b.test with no addresses give "DNS:a.test,DNS:b.test". Two empty lists
// give an empty string, for which make_cert adds no such extension.
std::string alt_names(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  std::string text;
  for (const auto& name : dns_names) text += (text.empty() ? "" : ",") + std::string("DNS:") + name;
  for (const auto& ip : ips) text += (text.empty() ? "" : ",") + std::string("IP:") + ip;
  return text;
}

std::string leaf_name(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  if (!dns_names.empty()) return dns_names.front();
  if (!ips.empty()) return ips.front();
  return "halvora test server";
}

// Without a CA text the leaf stands in for it (ca_pem names cert.pem).
TestPki write_pki(const std::filesystem::path& dir, std::string ca_text, std::string cert_text, std::string key_text) {
  std::filesystem::create_directories(dir);
  TestPki pki;
  pki.dir = dir;
  pki.ca_pem = ca_text.empty() ? dir / "cert.pem" : dir / "ca.pem";
  pki.cert_pem = dir / "cert.pem";
  pki.key_pem = dir / "key.pem";
  // Must run before cert_text is moved from below, since without a CA this copies it.
  pki.ca_text = ca_text.empty() ? cert_text : std::move(ca_text);
  pki.cert_text = std::move(cert_text);
  pki.key_text = std::move(key_text);
  write_file(pki.cert_pem, pki.cert_text);
  if (pki.ca_pem != pki.cert_pem) write_file(pki.ca_pem, pki.ca_text);
  write_file(pki.key_pem, pki.key_text);
  return pki;
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, std::vector<std::string> dns_names, std::vector<std::string> ips) {
  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert({"Halvora Test CA", true, ""}, ca_key.get(), nullptr, nullptr);
  KeyPtr leaf_key = make_key();
  CertPtr leaf = make_cert({leaf_name(dns_names, ips), false, alt_names(dns_names, ips)}, leaf_key.get(), ca.get(),
                           ca_key.get());
  // The CA key is not written out and is freed on return, so no further leaf can be signed by this
  // CA.
  return write_pki(dir, cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(leaf_key.get()));
}

TestPki make_untrusted_pki(const std::filesystem::path& dir, std::vector<std::string> dns_names,
                           std::vector<std::string> ips) {
  KeyPtr key = make_key();
  CertPtr leaf = make_cert({leaf_name(dns_names, ips), false, alt_names(dns_names, ips)}, key.get(), nullptr, nullptr);
  return write_pki(dir, "", cert_pem(leaf.get()), key_pem(key.get()));
}

}  // namespace halvora::testing
