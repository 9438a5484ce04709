// Shared by the block tests: host character codes, parameter packing, requests to the server.
#include "block_test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace blocktest {

namespace {

// The host's table, character by character (written out independently of the block's own).
const std::map<char, int> &codeTable() {
    static const std::map<char, int> table = [] {
        std::map<char, int> t;
        for (int i = 0; i < 10; ++i) t['0' + i] = i;
        for (int i = 0; i < 26; ++i) {
            t['a' + i] = 10 + i;
            t['A' + i] = -(10 + i);
        }
        const std::string specials = "_#!$ ();:+-*/\\=.,'[]%|&<>~^";
        for (size_t i = 0; i < specials.size(); ++i) t[specials[i]] = 36 + static_cast<int>(i);
        t['"'] = -53;
        t['?'] = -38;
        t['@'] = -61;
        t['`'] = -59;
        t['{'] = -54;
        t['}'] = -55;
        t['\t'] = -40;
        return t;
    }();
    return table;
}

}  // namespace

const char kAllHostCharacters[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "_#!$ ();:+-*/\\=.,'[]%|&<>~^\"?@`{}\t";

std::vector<int> hostCodes(const std::string &text) {
    std::vector<int> codes;
    for (char c : text) {
        auto it = codeTable().find(c);
        EXPECT_NE(it, codeTable().end()) << "no host code for '" << c << "'";
        codes.push_back(it == codeTable().end() ? 0 : it->second);
    }
    return codes;
}

std::vector<int> packTexts(const std::vector<std::string> &texts) {
    std::vector<int> ipar;
    for (const std::string &t : texts) ipar.push_back(static_cast<int>(t.size()));
    for (const std::string &t : texts) {
        std::vector<int> codes = hostCodes(t);
        ipar.insert(ipar.end(), codes.begin(), codes.end());
    }
    return ipar;
}

std::string call(morvatest::MorvaServer &server, const std::string &path) {
    std::string reply = server.exchange(morvatest::request(path));
    EXPECT_EQ(reply.substr(0, 20), "HTTP/1.0 200 OK\n\n0\n\n") << path << ": " << reply;
    return reply.size() > 20 ? reply.substr(20) : "";
}

void setAnalogOutput0(morvatest::MorvaServer &server, unsigned sample) {
    call(server, "comedi_open/0/");
    call(server, "comedi_data_write/0/1/0/0/" + std::to_string(sample));
}

double serverVolts(morvatest::MorvaServer &server, unsigned sample) {
    call(server, "comedi_get_range/0/0/0/0");
    double v = std::strtod(
        call(server, "comedi_to_phys/" + std::to_string(sample) + "/65535").c_str(), nullptr);
    EXPECT_NEAR(v, -10.0 + 20.0 * sample / 65535.0, 1e-4);
    return v;
}

}  // namespace blocktest
