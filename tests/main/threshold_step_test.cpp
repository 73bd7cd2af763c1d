/*
 * Starts the binary as a threshold node against a scripted key service whose share is too short to
 * parse, and expects exit code 1, the whole error chain as its only line, and a single fetch
 * carrying the token.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/threshold_args.h"
#include "support/http_server.h"
#include "support/private_run.h"
#include "support/process.h"

namespace {

TEST(ThresholdStartUp, EndsAtAnInvalidCMPShareAfterFetchingIt) {
    if (!support::CanUnshareMounts()) GTEST_SKIP() << "needs a private mount namespace (root)";
    support::HttpServer kms;
    kms.OnPath("/v1/secrets/node-1",
               support::Reply::JSON(R"({"share":"0202","group_key":"0304"})"));

    const std::string endpoint = "http://127.0.0.1:" + std::to_string(kms.Port());
    // A test token in the private mount namespace.
    const std::vector<std::string> args = maintest::ThresholdArgs(
        "printf test-token >" + std::string(support::kTokenDir) + "/kms-token", endpoint);
    support::Process p(args, {support::kInPrivateRun});
    EXPECT_EQ(p.Wait(), 1) << p.Stderr();
    // Compares the full list of lines, so a second message would fail the test as surely as a
    // wrong one.
    EXPECT_EQ(p.Lines(),
              (std::vector<std::string>{
                  "create threshold signer: signer: parse key share: cmp: share: key id: "
                  "truncated: threshold: invalid key share"}));
    // Read after Wait, when the process can send nothing more; one request shows that a bad share
    // is not fetched again.
    auto requests = kms.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer test-token");
}

}  // namespace
