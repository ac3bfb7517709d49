// The factory level of a simulation root as scripts/run lays it out
// (qv_make_root of scripts/lib/root.sh): keys 279-281 hold an encrypted PEM
// key, its pass phrase and the matching certificate that openssl accepts and
// that serve a TLS handshake under openssl's default security level; the
// scrambling key and the lock marker are there; a second set-up keeps the
// factory level; qv_ata, run as a whole program in that root, loads the key
// material (its configuration load writes the factory texts back as the
// defaults of 279-281). The root holds a CA bundle that openssl loads (the
// host's), and a start of qv_ata with its accounts on UDP logs nothing about
// CA files (no TLS context is made). D-Bus is absent; the simulated chip
// runs beside it.
#include "Process.h"
#include "QvAtaProcess.h"
#include "TestRoot.h"
#include "VcTestEnv.h"
#include "nvram.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// scripts/lib/root.sh's qv_make_root on this process's root, run by bash
// with an argument vector; its exit status.
int makeRoot()
{
    std::string script = std::string(QV_SOURCE_DIR) + "/scripts/lib/root.sh";
    return qvtest::runProgram(
        {"/bin/bash", "-c", ". \"$1\" && qv_make_root \"$2\"", "bash", script, qvtest::root()});
}

std::string factory(const char* key)
{
    const char* v = nvram_l2get(key);
    return v ? v : "<none>";
}

EVP_PKEY* readKey(const std::string& pem, const std::string& pass)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(pass.c_str()));
    BIO_free(bio);
    ERR_clear_error();
    return key;
}

X509* readCert(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// A TLS handshake over a socket pair: a server with the key and certificate,
// a client that trusts exactly that certificate. True when both ends finish.
bool handshake(EVP_PKEY* key, X509* cert)
{
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    bool ok = server && client && SSL_CTX_use_certificate(server, cert) == 1 &&
              SSL_CTX_use_PrivateKey(server, key) == 1 && SSL_CTX_check_private_key(server) == 1 &&
              X509_STORE_add_cert(SSL_CTX_get_cert_store(client), cert) == 1;
    int fds[2] = {-1, -1};
    ok = ok && socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0;
    if (ok) {
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
        SSL* s = SSL_new(server);
        SSL* c = SSL_new(client);
        SSL_set_fd(s, fds[0]);
        SSL_set_fd(c, fds[1]);
        int accepted = 0;
        std::thread t([&] { accepted = SSL_accept(s); });
        int connected = SSL_connect(c);
        t.join();
        ok = accepted == 1 && connected == 1 && SSL_get_verify_result(c) == X509_V_OK;
        SSL_free(s);
        SSL_free(c);
    }
    for (int fd : fds) {
        if (fd >= 0)
            close(fd);
    }
    SSL_CTX_free(server);
    SSL_CTX_free(client);
    ERR_clear_error();
    return ok;
}

} // namespace

TEST(FactoryRoot, KeyMaterialThatOpensslAcceptsAndQvAtaLoads)
{
    ASSERT_EQ(0, makeRoot());
    const std::string key = factory("279"), pass = factory("281"), cert = factory("280");
    EXPECT_EQ(0u, key.find("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n")) << key;
    EXPECT_EQ(8u, pass.size()) << pass;
    EXPECT_EQ(0u, cert.find("-----BEGIN CERTIFICATE-----\n")) << cert;
    const std::string scramble = factory("sip_scramble_key");
    EXPECT_EQ(4u, scramble.size()) << scramble;
    EXPECT_EQ(std::string::npos, scramble.find_first_not_of("0123456789abcdef")) << "two hex bytes: " << scramble;
    EXPECT_EQ("0", factory("9999")) << "not locked";

    EVP_PKEY* k = readKey(key, pass);
    ASSERT_NE(nullptr, k) << "the pass phrase opens the key";
    EXPECT_EQ(nullptr, readKey(key, pass + "x")) << "the key is encrypted";
    X509* c = readCert(cert);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, X509_check_private_key(c, k));
    EXPECT_TRUE(handshake(k, c)) << "an incoming TLS handshake succeeds with the factory material";
    EVP_PKEY_free(k);
    X509_free(c);

    // The CA bundle of SIP over TLS, copied from the host's.
    ASSERT_TRUE(qvtest::rootFileExists("/etc/ssl/certs/ca-certificates.crt"));
    SSL_CTX* trust = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(nullptr, trust);
    EXPECT_EQ(1, SSL_CTX_load_verify_locations(
                     trust, (qvtest::root() + "/etc/ssl/certs/ca-certificates.crt").c_str(), nullptr));
    SSL_CTX_free(trust);
    ERR_clear_error();

    // The factory level stays as it left the factory.
    ASSERT_EQ(0, makeRoot());
    EXPECT_EQ(key, factory("279"));
    EXPECT_EQ(cert, factory("280"));

    // qv_ata takes the factory material as the defaults of 279-281.
    ASSERT_EQ(nullptr, nvram_get("279"));
    ASSERT_EQ(0, nvram_set("68", "1.2.3.4"));
    ASSERT_EQ(0, nvram_set(":syslog_id", "qvfactory"));
    ASSERT_EQ(0, nvram_set("208", "1"));
    qvtest::ChipsimDaemon chip;
    ASSERT_TRUE(chip.start()) << "qv_chipsim did not start";
    qvtest::QvAtaRun qv;
    ASSERT_TRUE(qv.start(qvtest::root() + "/stdout"));
    auto loaded = [] {
        const char* stored = nvram_get("280");
        return stored && *stored;
    };
    EXPECT_TRUE(qv.waitUntil(loaded, 60000, 100));
    auto stored = [](const char* k) {
        const char* v = nvram_get(k);
        return std::string(v ? v : "<none>");
    };
    EXPECT_EQ(key, stored("279"));
    EXPECT_EQ(pass, stored("281"));
    EXPECT_EQ(cert, stored("280"));
    // Every account's stack is up once the start-up registrations are done;
    // none speaks TLS, so none read a CA file.
    EXPECT_TRUE(qv.waitForLog({"SigCtrl::run: Start-up registrations sent"}));
    EXPECT_FALSE(qv.logged("cannot load CA file"));
    if (qv.signal(SIGTERM) == 0)
        qv.waitForEnd();
    chip.stop();
}
