/*
 * Makes throwaway certificates and runs single TLS requests with OpenSSL for network tests. Each
 * call builds its own objects and frees them before it returns, so calls share no state.
 */
#include "support/network_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "network/socket.h"

QByteArray netTestPem(bool withMatchingKey)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    EVP_PKEY *other = withMatchingKey ? nullptr : EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    // Naming itself as issuer and signing with its own key makes the certificate self-signed. The
    // signature covers the fields, so it comes after they are set.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());

    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    PEM_write_bio_PrivateKey(bio, other ? other : key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // Copies the text, since data points into the BIO's memory, which the next line frees.
    QByteArray pem(data, int(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
    return pem;
}

QByteArray netTestTlsRequest(int port, const QByteArray &request, int maxVersion)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // Higher security levels can refuse the old protocol versions a test may ask for through
    // maxVersion.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    if (maxVersion)
        SSL_CTX_set_max_proto_version(ctx, maxVersion);
    TCPSocket socket;
    socket.connect(QStringLiteral("127.0.0.1"), (unsigned short) port, 3000);
    socket.setReadTimeOut(5000);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, socket.handle());
    QByteArray answer;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.constData(), request.size()) == request.size()) {
        char buffer[4096];
        // A hundred reads of 4096 bytes bound the answer at 409600 bytes; a close, an error or the
        // read timeout ends it sooner.
        for (int i = 0; i < 100; ++i) {
            const int n = SSL_read(ssl, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            answer.append(buffer, n);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return answer;
}

