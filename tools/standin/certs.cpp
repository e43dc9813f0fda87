/*
 * Makes X.509 certificates and signatures with OpenSSL and hands them out as text. Both
 * certificate makers take the same route: a fresh P-256 key, the common fields from newCert, then
 * issuer name and extensions, with the signature last and toPEM to turn the pair into strings. The
 * pair from makeCA goes back into makeServerCert as PEM and is parsed again, so no OpenSSL object
 * outlives a call. A failed step ends in sslError, which also empties the thread's OpenSSL error
 * queue.
 */
#include "standin/certs.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/strfmt.hpp"

namespace qv::standin {
namespace {

const ErrorKind ErrCert{"stand-in certificate"};

Error sslError(const char* what) {
  // Takes the oldest queued error, which is closest to the cause. The clear below drops the rest,
  // so that a later failure does not report a leftover. With an empty queue the text stays
  // "unknown error".
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::withDetail(ErrCert, std::string(what) + ": " + buf);
}

// One deleter with an overload per OpenSSL type; using Own with a further type needs its free
// function added here.
struct Del {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Del>;

std::string bioText(BIO* b) {
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  // Copies the bytes, because d points into the BIO's own buffer and dies with it.
  return n > 0 ? std::string(d, static_cast<size_t>(n)) : "";
}

Result<CertKey> toPEM(X509* cert, EVP_PKEY* key) {
  Own<BIO> cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), cert) != 1) return fail(sslError("PEM"));
  // The null cipher writes the key unencrypted, so readKey can load it without a passphrase.
  if (PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return fail(sslError("PEM"));
  return CertKey{bioText(cb.get()), bioText(kb.get())};
}

// Builds an extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. The context names issuer and subject because some values are computed from them:
// "hash" digests the subject's public key, so newCert must have set that key before.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy (-1 appends it), so ext is freed here whether or not the call
  // worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Fills what the CA and the server certificate have in common. Issuer, extensions and signature
// are left to the caller.
Own<X509> newCert(EVP_PKEY* key, const std::string& cn) {
  Own<X509> c(X509_new());
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so a first byte of 0x9c becomes 0x1c. DER then needs no extra zero byte to
  // keep the number positive, and the serial fits in eight bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_set_version(c.get(), X509_VERSION_3);
  // Offsets are seconds from now. Starting a day back lets a peer whose clock runs a little behind
  // accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 365L * 86400);
  // Points into the certificate, so the entries added below land there directly and n must not be
  // freed.
  X509_NAME* n = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("quorvane stand-in"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_pubkey(c.get(), key);
  return c;
}

Own<EVP_PKEY> newKey() { return Own<EVP_PKEY>(EVP_EC_gen("P-256")); }

Result<Own<EVP_PKEY>> readKey(const std::string& pem) {
  // The BIO reads pem in place without copying, so the string must live as long as b.
  Own<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k) return fail(sslError("reading key"));
  return Own<EVP_PKEY>(k);
}

}  // namespace

Result<CertKey> makeCA(const std::string& commonName) {
  auto key = newKey();
  if (!key) return fail(sslError("key"));
  auto c = newCert(key.get(), commonName);
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  // The signature covers the extensions, so X509_sign has to come last. It returns the signature's
  // size, which is why only values of 0 or below count as failure.
  if (!addExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !addExt(c.get(), c.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(c.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(sslError("CA"));
  }
  return toPEM(c.get(), key.get());
}

Result<CertKey> makeServerCert(const CertKey& ca, const std::vector<std::string>& dnsNames,
                               const std::vector<std::string>& ips) {
  Own<BIO> cb(BIO_new_mem_buf(ca.certPEM.data(), static_cast<int>(ca.certPEM.size())));
  Own<X509> caCert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!caCert) return fail(sslError("reading CA"));
  auto caKey = readKey(ca.keyPEM);
  if (!caKey) return fail(caKey.error());
  auto key = newKey();
  if (!key) return fail(sslError("key"));
  auto c = newCert(key.get(), dnsNames.empty() ? "stand-in" : dnsNames.front());
  // Must equal the CA's subject, since verifiers find the issuer of a certificate by that name.
  X509_set_issuer_name(c.get(), X509_get_subject_name(caCert.get()));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  // The extensions take the CA as issuer, and the signature is made with the CA's key; the new key
  // only goes into the certificate and the returned pair.
  if (!addExt(c.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(c.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(c.get(), caCert.get(), NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !addExt(c.get(), caCert.get(), NID_subject_alt_name, san)) ||
      X509_sign(c.get(), caKey->get(), EVP_sha256()) <= 0) {
    return fail(sslError("server certificate"));
  }
  return toPEM(c.get(), key.get());
}

Result<std::string> signHex(const std::string& keyPEM, std::string_view data) {
  auto key = readKey(keyPEM);
  if (!key) return fail(key.error());
  Own<EVP_MD_CTX> md(EVP_MD_CTX_new());
  // Exactly the size of an Ed25519 signature, which becomes 128 hexadecimal digits.
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The digest stays null because Ed25519 does its own hashing. OpenSSL offers it only through the
  // one-shot EVP_DigestSign, not through update and final calls.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(sslError("signing"));
  }
  return hexString(sig, len);
}

Result<std::shared_ptr<const net::TLSContext>> relayServerTLS(const CertKey& cert) {
  net::TLSConfig cfg;
  cfg.alpn = {"quorvane"};
  cfg.minVersion = net::TLSVersion::TLS13;
  cfg.maxVersion = net::TLSVersion::TLS13;
  cfg.certificate = net::TLSCertificate{cert.certPEM, cert.keyPEM};
  cfg.clientAuth = net::ClientAuth::RequireAny;
  return net::TLSContext::make(cfg, net::TLSRole::Server);
}

}  // namespace qv::standin
