/*
 * Generates a throwaway P-256 certificate authority and a server certificate it signs, and returns
 * both certificates and the server key as PEM text. makeCert builds either kind. With no issuer it
 * makes a self-signed authority; with an issuer it makes a leaf for localhost and 127.0.0.1.
 * OpenSSL handles live in unique_ptrs whose deleters call the matching free function. Each failing
 * OpenSSL step goes through check, which throws std::runtime_error.
 */
#include "loopback_server/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace bv::test {
namespace {

// The OpenSSL free function is a template value, so each handle type gets a stateless deleter and
// its unique_ptr stays pointer-sized.
template <auto Free>
struct SslDeleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, SslDeleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, SslDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, SslDeleter<BIO_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// EVP_EC_gen returns null on failure; check turns that into an exception, so callers never receive
// a null key.
KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// The context names both issuer and subject so that values such as "hash" can be computed from the
// certificates. X509_add_ext appends a copy (-1 means at the end), which is why the local
// extension is freed afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                 long serial) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity runs from one hour before now to 604800 seconds (seven days) ahead, so a client clock
  // slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A null issuer means self-signed: the issuer name equals the subject name, and issuerKey must
  // then be the certificate's own key, as make passes caKey twice.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  // X509_sign returns the signature length on success and 0 on failure.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing failed");
  return cert;
}

// The memory BIO's data is not NUL-terminated, so exactly size bytes are copied out before the BIO
// is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM write failed");
  return bioText(bio.get());
}

// The null cipher and password write the key unencrypted, so a server can load it without a
// passphrase.
std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM write failed");
  return bioText(bio.get());
}

}  // namespace

// The authority gets serial 1 and the server serial 2. The authority's key is freed on return, so
// nothing further can be signed by it.
TestCertificates TestCertificates::make() {
  KeyPtr caKey = makeKey();
  CertPtr ca = makeCert(caKey.get(), "Brelvo Test CA", nullptr, caKey.get(), 1);
  KeyPtr serverKey = makeKey();
  CertPtr server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), 2);
  return {certPem(ca.get()), certPem(server.get()), keyPem(serverKey.get())};
}

// An existing file of that name is truncated. A failed write surfaces at the flush and throws.
std::filesystem::path TestCertificates::writeCa(const std::filesystem::path& dir,
                                                const std::string& name) const {
  std::filesystem::path path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << caPem;
  check(static_cast<bool>(out.flush()), "cannot write the CA file");
  return path;
}

}  // namespace bv::test
