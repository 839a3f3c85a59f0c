// Writes seed values through the client library, for servers that keep
// what is written to them (the ONC RPC test server). One value per line
// of standard input:
//
//   <ADDRESS>\t<TYPE>\t<value text>[\t<key>=<value>]...
//
// (see tests/fixtures/zmq/value_text.h); each is answered with "ok" or
// "error <reason>" on standard output. The directory comes from ENSHOST.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/fixtures/zmq/value_text.h"
#include "varim/transport/eq_call.h"

int main()
{
    varim::EqCall call;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto fields = varim::test::split_tabs(line);
        std::string answer = "ok";
        try {
            varim::EqData value = varim::test::value_from_seed({fields.begin() + 1, fields.end()});
            varim::EqAdr address(fields[0]);
            varim::EqData reply;
            if (call.set(&address, &value, &reply) != 0) answer = "error " + reply.get_string();
        } catch (const std::exception& e) {
            answer = std::string("error ") + e.what();
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    return 0;
}
