// Keys and certificates made at test time, for TLS tests on loopback.
#pragma once

#include "temp_dir.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velk::testing {

// An EC key with a certificate, its PEM file and a server context using it.
class Identity {
 public:
  // `altNames` is a subjectAltName value such as "DNS:localhost,IP:127.0.0.1".
  // With `issuer` null the certificate signs itself; it is marked as a CA
  // either way so that it can serve as the trust anchor in a CA file.
  Identity(const std::string& directory, const std::string& name, const std::string& altNames,
           const Identity* issuer = nullptr) {
    key_ = EVP_EC_gen("P-256");
    certificate_ = X509_new();
    if (key_ == nullptr || certificate_ == nullptr) throw std::runtime_error("key generation");
    X509_set_version(certificate_, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate_), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate_), 24 * 3600);
    X509_set_pubkey(certificate_, key_);
    X509_NAME* subject = X509_get_subject_name(certificate_);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer->certificate_ : certificate_;
    EVP_PKEY* signerKey = issuer != nullptr ? issuer->key_ : key_;
    X509_set_issuer_name(certificate_, X509_get_subject_name(signer));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, signer, certificate_, nullptr, nullptr, 0);
    AddExtension(&context, NID_basic_constraints, issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE");
    AddExtension(&context, NID_subject_key_identifier, "hash");
    if (!altNames.empty()) AddExtension(&context, NID_subject_alt_name, altNames);
    if (X509_sign(certificate_, signerKey, EVP_sha256()) == 0) throw std::runtime_error("sign");

    pemPath_ = directory + "/" + name + ".pem";
    FILE* file = std::fopen(pemPath_.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write certificate");
    PEM_write_X509(file, certificate_);
    std::fclose(file);

    serverContext_ = SSL_CTX_new(TLS_server_method());
    if (serverContext_ == nullptr || SSL_CTX_use_certificate(serverContext_, certificate_) != 1 ||
        SSL_CTX_use_PrivateKey(serverContext_, key_) != 1) {
      throw std::runtime_error("server context");
    }
    if (issuer != nullptr) {
      X509_up_ref(issuer->certificate_);
      SSL_CTX_add_extra_chain_cert(serverContext_, issuer->certificate_);
    }
  }
  ~Identity() {
    SSL_CTX_free(serverContext_);
    X509_free(certificate_);
    EVP_PKEY_free(key_);
  }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // The certificate as a PEM file, to pass as a CA file.
  const std::string& pemPath() const { return pemPath_; }
  // Writes the private key as a PEM file of mode 0600 (for a server program).
  void WriteKey(const std::string& path) const {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write key");
    ::chmod(path.c_str(), 0600);
    PEM_write_PrivateKey(file, key_, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
  }
  // A server context presenting this certificate.
  SSL_CTX* serverContext() const { return serverContext_; }

 private:
  void AddExtension(X509V3_CTX* context, int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
    if (extension == nullptr) throw std::runtime_error("extension");
    X509_add_ext(certificate_, extension, -1);
    X509_EXTENSION_free(extension);
  }

  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
  SSL_CTX* serverContext_ = nullptr;
  std::string pemPath_;
};

}  // namespace velk::testing
