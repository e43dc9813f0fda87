/*
 * Creates a self-signed Ed25519 certificate and keeps one for the whole process. makeClientSSLCert
 * generates the key, has buildCertificate fill and sign an X509 object, then writes both out as
 * PEM through memory BIOs. It only fills the caller's object: the shared copy changes when
 * setOurClientCert is called, and that copy is guarded by one mutex. Helpers report failure
 * upward, and makeClientSSLCert turns it into a fatal exit.
 */
#include "service/client_cert.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "core/log.hpp"
#include "core/build_settings.hpp"

namespace qv {
namespace {

// Validity of the client certificate: a day of slack for clocks running
// behind, and 360 days ahead.
constexpr long kNotBeforeSlack = -24L * 3600;
constexpr long kLifetime = 31104000L;

// Takes the oldest queued OpenSSL error as the text and drops the rest, so a later failure isn't
// reported with leftovers of this one.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Copies the bytes, since the BIO owns the buffer and frees it with itself.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// One overload per OpenSSL type lets a single deleter serve each Owned handle, so early returns
// release whatever was built so far.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

// The certificate is both issuer and subject in the context, as it signs itself. X509_add_ext
// stores its own copy, so ext is still freed here; -1 appends at the end.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Builds and signs the certificate; an empty pointer and a reason on failure.
Owned<X509> buildCertificate(EVP_PKEY* key, WallTime now, std::string& why) {
  Owned<X509> cert(X509_new());
  if (!cert) {
    why = opensslError();
    return nullptr;
  }
  time_t nowT = std::chrono::system_clock::to_time_t(now);
  // The creation time, in the local zone, becomes the subject's OU.
  std::string ou = rfc3339Local(now);
  std::string cn(buildSettings().clientCertCommonName);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters: name points into the certificate, so its entries must be in place before
  // X509_set_issuer_name copies them, and X509_sign comes last because the signature covers the
  // other fields. The first step that fails stops the chain.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("ZZ"), -1, -1,
                                       0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("quorvane relay"), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(ou.c_str()), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, kNotBeforeSlack, &nowT) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kLifetime, &nowT) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            // The seven lowest key-usage bits (0x7f).
            addExtension(cert.get(), NID_key_usage,
                         "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,"
                         "keyAgreement,keyCertSign,cRLSign") &&
            addExtension(cert.get(), NID_ext_key_usage, "clientAuth") &&
            addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            // Ed25519 signs the whole message itself: no digest.
            X509_sign(cert.get(), key, nullptr) > 0;
  if (!ok) {
    why = opensslError();
    return nullptr;
  }
  return cert;
}

std::mutex gCertMu;
TLSCertificate gOurClientCert;

}  // namespace

std::string rfc3339Local(WallTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the division works on a positive number: -12600 becomes 12600,
  // giving 3 hours and 1800 / 60 = 30 minutes, written -03:30.
  if (off < 0) off = -off;
  char zone[32];
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

std::string makeClientSSLCert(TLSCertificate& out, WallTime now) {
  EVP_PKEY* raw = nullptr;
  Owned<EVP_PKEY_CTX> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1) {
    fatalf("HUH? %s", opensslError().c_str());
  }
  Owned<EVP_PKEY> key(raw);

  std::string why;
  Owned<X509> cert = buildCertificate(key.get(), now, why);
  if (!cert) fatalf("Failed to create certificate: %s", why.c_str());

  Owned<BIO> certBio(BIO_new(BIO_s_mem()));
  if (!certBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
    fatalf("Failed to create certificate: %s", opensslError().c_str());
  }
  Owned<BIO> keyBio(BIO_new(BIO_s_mem()));
  if (!keyBio) fatalf("Unable to marshal private key: %s", opensslError().c_str());
  // PKCS #8, unencrypted, as a "PRIVATE KEY" block.
  if (PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fatalf("Failed to write data to key.pem: %s", opensslError().c_str());
  }
  out.certPEM = bioText(certBio.get());
  out.keyPEM = bioText(keyBio.get());
  return out.certPEM;
}

void setOurClientCert(TLSCertificate cert) {
  std::lock_guard lk(gCertMu);
  gOurClientCert = std::move(cert);
}

// Returns a copy made under the lock, so a dialer's certificate and key stay a matching pair even
// if a new session replaces them meanwhile.
TLSCertificate ourClientCert() {
  std::lock_guard lk(gCertMu);
  return gOurClientCert;
}

}  // namespace qv
