/*
 * `kmctl soter` as a user runs it: the built binary in a child process on
 * a fresh state directory, its results checked with OpenSSL against the
 * key that was provisioned.
 */
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cli_files.h"
#include "rsa_keys.h"
#include "soter_keys.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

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
    ::spit(p, Bytes(data.begin(), data.end()));
}

class KmctlSoter : public ::testing::Test {
  protected:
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

    ScratchDir scratch_{"kmctl-soter"};
    const fs::path &dir_ = scratch_.path();
    const fs::path state_ = dir_ / "state";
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

// The signature check a server makes, done with OpenSSL alone: SHA-256
// with PKCS#1 v1.5 under the PEM public key, over exactly these bytes.
bool openssl_verifies(const std::string &pub_pem, const Bytes &data, const Bytes &sig) {
    Pkey key = decode_rsa(pub_pem);
    if (!key)
        return false;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// The counter member of a document; -1 when it has none.
long long counter_of(const std::string &json) {
    const std::string key = "\"counter\":";
    size_t at = json.find(key);
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + key.size()));
}

// The whole chain a relying server sees: the ATTK signs the application
// key's export, the application key the authentication key's, and the
// authentication key signs the challenge with the fingerprint that matched.
TEST_F(KmctlSoter, StatementChainVerifiesLinkByLink) {
    spit(path("attk.pem"), kRsa2048Pem);
    ASSERT_EQ(kmctl("soter provision --attk " + path("attk.pem") + " --cpu-id cpu-9").status, 0);
    ASSERT_EQ(kmctl("soter attk export --out " + path("attk.pub")).status, 0);
    CliRun r = kmctl("generate --algorithm rsa --soter --soter-sign-with attk --soter-counter --out " + path("app"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = kmctl("generate --algorithm rsa --soter --soter-uid 4242 --soter-sign-with-key " + path("app") + " --out " +
              path("auth"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = kmctl("characteristics --key " + path("auth"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *tag : {"KM_TAG_SOTER_IS_FROM_SOTER", "KM_TAG_SOTER_UID",
                            "KM_TAG_SOTER_IS_AUTO_SIGNED_WITH_COMMON_KEY_WHEN_GET_PUBLIC_KEY",
                            "KM_TAG_SOTER_AUTO_SIGNED_COMMON_KEY_WHEN_GET_PUBLIC_KEY_BLOB"})
        EXPECT_NE(r.out.find(tag), std::string::npos) << tag << "\n" << r.out;

    // The application key's export, whole and split, under the ATTK.
    ASSERT_EQ(kmctl("export --key " + path("app") + " --out " + path("app.exp")).status, 0);
    r = kmctl("soter verify export --in " + path("app.exp") + " --key " + path("attk.pub") + " --pub-key-out " +
              path("app.pub"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = kmctl("export --key " + path("app") + " --json-out " + path("app.json") + " --signature-out " +
              path("app.sig"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string app_json = slurp(path("app.json"));
    EXPECT_EQ(app_json.rfind("{\"counter\":2,\"pub_key\":\"-----BEGIN PUBLIC KEY-----\\n", 0), 0u) << app_json;
    EXPECT_TRUE(openssl_verifies(kRsa2048Pem, slurp_bytes(path("app.json")), slurp_bytes(path("app.sig"))));
    const std::string app_pub = slurp(path("app.pub"));

    // The authentication key's export, under the application key only.
    ASSERT_EQ(kmctl("export --key " + path("auth") + " --out " + path("auth.exp")).status, 0);
    r = kmctl("soter verify export --in " + path("auth.exp") + " --key " + path("attk.pub"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("signature"), std::string::npos) << r.err;
    r = kmctl("soter verify export --in " + path("auth.exp") + " --key " + path("app.pub") + " --pub-key-out " +
              path("auth.pub"));
    ASSERT_EQ(r.status, 0) << r.err;

    // A challenge signed right after the fingerprint TA reported finger 6.
    spit(path("challenge"), "nonce-from-the-server-0001");
    r = kmctl("sign --key " + path("auth") + " --in " + path("challenge") + " --fid 6 --out " + path("sig.out") +
              " --json-out " + path("sig.json") + " --signature-out " + path("sig.sig"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes signed_doc = slurp_bytes(path("sig.json"));
    ASSERT_FALSE(signed_doc.empty());
    EXPECT_EQ(signed_doc.back(), 0) << "the signing document is signed with its NUL";
    const std::string doc(signed_doc.begin(), signed_doc.end() - 1);
    EXPECT_EQ(doc, "{\"raw\":\"nonce-from-the-server-0001\",\"fid\":6,\"counter\":3,\"uid\":4242,"
                   "\"tee_n\":\"Host TEE Emulation\",\"tee_v\":\"1.0.0\",\"fp_n\":\"host-fingerprint-sensor\","
                   "\"fp_v\":\"1.0\",\"cpu_id\":\"cpu-9\"}");
    EXPECT_TRUE(openssl_verifies(slurp(path("auth.pub")), signed_doc, slurp_bytes(path("sig.sig"))));
    EXPECT_FALSE(openssl_verifies(app_pub, signed_doc, slurp_bytes(path("sig.sig"))));

    const std::string sign_check = "soter verify sign --in " + path("sig.out") + " --key " + path("auth.pub") +
                                   " --challenge-file " + path("challenge");
    r = kmctl(sign_check + " --last-counter 2 --uid 4242 --cpu-id cpu-9 --fid 6");
    EXPECT_EQ(r.status, 0) << r.err;
    r = kmctl(sign_check + " --last-counter 3");
    EXPECT_EQ(r.status, 1) << "a replayed counter";
    EXPECT_NE(r.err.find("counter"), std::string::npos) << r.err;
    r = kmctl(sign_check + " --fid 7");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fid"), std::string::npos) << r.err;
}

TEST_F(KmctlSoter, CounterNeverRepeatsAcrossProcesses) {
    ASSERT_EQ(kmctl("soter provision").status, 0);
    ASSERT_EQ(kmctl("generate --algorithm rsa --size 1024 --soter --soter-sign-with attk --soter-counter --out " +
                    path("key"))
                  .status,
              0);
    // Four processes at once on one state directory, then one more after they all ended.
    std::string cmd;
    for (int i = 0; i < 4; ++i)
        cmd += std::string("'") + KMCTL_PATH + "' --state '" + state_.string() + "' --log-level none export --key " +
               path("key") + " --json-out " + path("j") + std::to_string(i) + " --signature-out " + path("s") +
               std::to_string(i) + " & ";
    cmd += "wait";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(
        kmctl("export --key " + path("key") + " --json-out " + path("j4") + " --signature-out " + path("s4")).status,
        0);
    std::vector<long long> seen;
    for (int i = 0; i < 4; ++i)
        seen.push_back(counter_of(slurp(path("j") + std::to_string(i))));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<long long>{1, 2, 3, 4}));
    EXPECT_EQ(counter_of(slurp(path("j4"))), 5);
}

TEST_F(KmctlSoter, StatementOptionsAreCheckedBeforeAnyStatementIsMade) {
    ASSERT_EQ(kmctl("soter provision").status, 0);
    EXPECT_EQ(kmctl("generate --algorithm rsa --soter-counter --out " + path("k")).status, 2) << "needs --soter";
    EXPECT_EQ(kmctl("generate --algorithm ec --soter --out " + path("k")).status, 2);
    EXPECT_EQ(
        kmctl("generate --algorithm rsa --soter --soter-sign-with attk --soter-sign-with-key x --out " + path("k"))
            .status,
        2);
    EXPECT_EQ(kmctl("generate --algorithm rsa --soter --soter-sign-with ek --out " + path("k")).status, 2);
    EXPECT_FALSE(fs::exists(path("k")));

    ASSERT_EQ(kmctl("generate --algorithm rsa --size 1024 --out " + path("plain")).status, 0);
    spit(path("m"), "m");
    CliRun r = kmctl("export --key " + path("plain") + " --json-out " + path("j") + " --signature-out " + path("s"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a SOTER key"), std::string::npos) << r.err;
    r = kmctl("sign --key " + path("plain") + " --in " + path("m") + " --fid 1 --out " + path("s"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a SOTER key"), std::string::npos) << r.err;
    EXPECT_EQ(kmctl("export --key " + path("plain") + " --json-out " + path("j")).status, 2) << "both or neither";
    EXPECT_FALSE(fs::exists(path("j")));
    EXPECT_FALSE(fs::exists(path("s")));

    // A SOTER key without a signer for its export: signing works, the export is refused.
    ASSERT_EQ(kmctl("generate --algorithm rsa --size 1024 --soter --soter-counter --out " + path("nosigner")).status,
              0);
    r = kmctl("export --key " + path("nosigner") + " --out " + path("e"));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(fs::exists(path("e")));
    r = kmctl("sign --key " + path("nosigner") + " --in " + path("m") + " --out " + path("sig"));
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
