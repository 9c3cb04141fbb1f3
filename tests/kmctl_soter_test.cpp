/*
 * `kmctl soter` as a user runs it: the built binary in a child process on
 * a fresh state directory, its results checked with OpenSSL against the
 * key that was provisioned.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "rsa_keys.h"
#include "soter_keys.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Bytes slurp_bytes(const fs::path &p) {
    std::string s = slurp(p);
    return Bytes(s.begin(), s.end());
}

// The last line of a text, without its newline: kmctl's own summary comes last on stderr.
std::string last_line(std::string s) {
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

void spit(const fs::path &p, const std::string &data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

class KmctlSoter : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kmctl-soter-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        state_ = dir_ / "state";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // kmctl with the test's state directory; stdout and stderr captured.
    CliRun kmctl(const std::string &args) {
        std::string cmd = std::string("'") + KMCTL_PATH + "' --state '" + state_.string() + "' --log-level none " +
                          args + " >'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'";
        int raw = std::system(cmd.c_str());
        CliRun r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(dir_ / "out");
        r.err = slurp(dir_ / "err");
        return r;
    }
    std::string path(const char *name) { return (dir_ / name).string(); }

    fs::path dir_;
    fs::path state_;
};

TEST_F(KmctlSoter, NewStateIsNotProvisioned) {
    CliRun r = kmctl("soter attk verify");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(last_line(r.err), "not provisioned") << r.err;
    EXPECT_EQ(r.out, "");
    r = kmctl("soter attk export --out " + path("pub.pem"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("provisioned"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("pub.pem")));
}

TEST_F(KmctlSoter, ProvisionedAttkExportsAsThePkcs8KeysPublicKey) {
    spit(path("attk.pem"), kRsa2048Pem);
    CliRun r = kmctl("soter provision --attk " + path("attk.pem"));
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes expected = spki_of(kRsa2048Pem);
    ASSERT_FALSE(expected.empty());

    // Every command below is a new process: the state survives restarts.
    r = kmctl("soter attk verify");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "provisioned\n");
    r = kmctl("soter attk export --format der --out " + path("pub.der"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp_bytes(path("pub.der")), expected);
    r = kmctl("soter attk export --out " + path("pub.pem"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string pem = slurp(path("pub.pem"));
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << pem;
    EXPECT_EQ(spki_of(pem), expected);

    r = kmctl("soter device-id");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 33u) << r.out;
    EXPECT_EQ(r.out.find_first_not_of("0123456789abcdef"), 32u);
    // The TEE's device identifier, as the state directory records it.
    std::string id = slurp(state_ / "device_id");
    std::string hex;
    for (char c : id)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += c;
    EXPECT_EQ(r.out, hex + "\n");
}

TEST_F(KmctlSoter, ProvisionTakesDerAndRefusesTwiceUnlessForced) {
    Bytes der = der_of(decode_rsa(kRsa2048Pem).get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
    ASSERT_FALSE(der.empty());
    spit(path("attk.der"), std::string(der.begin(), der.end()));
    ASSERT_EQ(kmctl("soter provision --attk " + path("attk.der")).status, 0);

    CliRun r = kmctl("soter provision");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already provisioned"), std::string::npos) << r.err;
    ASSERT_EQ(kmctl("soter attk export --format der --out " + path("first.der")).status, 0);
    EXPECT_EQ(slurp_bytes(path("first.der")), spki_of(kRsa2048Pem)) << "a refused provisioning changes nothing";

    // --force with no --attk: a newly generated RSA-2048 ATTK.
    r = kmctl("soter provision --force --cpu-id cpu-7 --sensor-name s --sensor-version 9 "
              "--fp-ta-uuid 01234567-89ab-cdef-0123-456789abcdef");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(kmctl("soter attk export --format der --out " + path("second.der")).status, 0);
    Bytes second = slurp_bytes(path("second.der"));
    EXPECT_NE(second, slurp_bytes(path("first.der")));
    std::string second_text(second.begin(), second.end());
    EXPECT_EQ(spki_of(second_text), second) << "a well-formed RSA public key";
    EXPECT_EQ(second.size(), 294u) << "2048 bits";
}

TEST_F(KmctlSoter, ProvisionRefusesBadInput) {
    spit(path("small.pem"), kRsa1024Pem);
    CliRun r = kmctl("soter provision --attk " + path("small.pem"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("RSA-2048"), std::string::npos) << r.err;
    spit(path("junk.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(kmctl("soter provision --attk " + path("junk.pem")).status, 2);
    EXPECT_EQ(kmctl("soter provision --attk " + path("missing.pem")).status, 4);
    EXPECT_EQ(kmctl("soter provision --fp-ta-uuid not-a-uuid").status, 2);
    EXPECT_EQ(kmctl("soter provision --cpu-id " + std::string(65, 'c')).status, 2);
    EXPECT_EQ(kmctl("soter attk export --format txt --out " + path("x")).status, 2);
    EXPECT_EQ(kmctl("soter").status, 2);
    // Nothing of the refused attempts was stored.
    r = kmctl("soter attk verify");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.err), "not provisioned") << r.err;
}

} // namespace
