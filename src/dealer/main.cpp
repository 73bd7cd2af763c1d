#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "dealer/address_tool.h"
#include "dealer/dealer_tool.h"
#include "dealer/keygen_tool.h"
#include "plyth_version.h"  // written at build time by cmake/BuildVersion.cmake

namespace {

constexpr const char* kUsage =
    "usage: plyth-dealer -t T -n N -out DIR [-endpoints a,b,...] [-tls-keys pub0,pub1,...]\n"
    "                    [-primes FILE]\n"
    "       plyth-dealer keygen -index I -t T -n N -endpoints a,b,... -tls-keys pub0,pub1,...\n"
    "                    -tls-key KEY.pem -out DIR [-listen ADDR] [-timeout SECONDS]\n"
    "                    [-primes FILE -insecure-test]\n"
    "       plyth-dealer address -key FILE\n"
    "       plyth-dealer -h | -help | --help | -version\n"
    "\n"
    "The first form deals a t-of-n key on this machine and writes DIR/party-<i>.json for each\n"
    "node; keygen is one party's side of the ceremony, where no machine holds the whole key;\n"
    "address prints the account address of a hex private key file (as -signer-key-path takes\n"
    "it). DIR must exist and hold none of the files; nothing is written unless all are.\n"
    "-primes and -insecure-test are for tests only.\n";

bool wants(const std::vector<std::string>& args, std::initializer_list<const char*> names) {
    for (const auto& a : args) {
        for (const char* n : names) {
            if (a == n) return true;
        }
    }
    return false;
}

int fail(const std::string& message, int code) {
    std::fprintf(stderr, "%s\n", message.c_str());
    if (code == 2) std::fputs(kUsage, stderr);
    return code;
}

int printAddress(const base::Result<std::string>& address, const char* label) {
    if (!address) return fail(address.error().Message(), 1);
    std::printf("%s%s\n", label, address->c_str());
    return 0;
}

int run(const std::vector<std::string>& args) {
    const std::string command = args.empty() ? "" : args[0];
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (command == "keygen") {
        auto opts = dealer::ParseKeygenArgs(rest);
        if (!opts) return fail(opts.error().Message(), 2);
        return printAddress(dealer::RunKeygen(base::Context::Background(), *opts, stderr),
                            "group address ");
    }
    if (command == "address") {
        auto key = dealer::ParseAddressArgs(rest);
        if (!key) return fail(key.error().Message(), 2);
        return printAddress(dealer::KeyAddress(*key), "");
    }
    auto opts = dealer::ParseArgs(args);
    if (!opts) return fail(opts.error().Message(), 2);
    return printAddress(dealer::Run(*opts), "group address ");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (wants(args, {"-h", "-help", "--help"})) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (wants(args, {"-version", "--version"})) {
        std::printf("plyth-dealer %s (commit %s)\n", PLYTH_VERSION, PLYTH_COMMIT);
        return 0;
    }
    return run(args);
}
