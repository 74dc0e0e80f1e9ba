// A Modbus TCP client on libmodbus that pipelines: it sends every request given before it reads any answer,
// then prints one line per answer as it comes: the transaction id in decimal, then the PDU in hexadecimal.
//   modbus_pipeline_client PORT UNIT FIRST_ID PDU...    (PDU in hexadecimal, function code first: 0300000001)
// The requests get the transaction ids FIRST_ID, FIRST_ID + 1, ... (libmodbus's raw requests all carry the
// same id, so the headers are written here); libmodbus connects and reads the answers.
// Exit code 0 when every request got an answer, 1 otherwise, 2 for a wrong command line.

#include <modbus/modbus.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool fromHex(const char* text, std::vector<std::uint8_t>& out) {
    const std::size_t n = std::strlen(text);
    if (n % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < n; i += 2) {
        const std::string pair(text + i, 2);
        char* end = nullptr;
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') {
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PORT UNIT FIRST_ID PDU...\n", argv[0]);
        return 2;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", std::atoi(argv[1]));
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "cannot connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_response_timeout(ctx, 10, 0);
    const int unit = std::atoi(argv[2]);
    const int firstId = std::atoi(argv[3]);
    std::vector<std::uint8_t> all;
    int sent = 0;
    for (int i = 4; i < argc; ++i, ++sent) {
        std::vector<std::uint8_t> pdu;
        if (!fromHex(argv[i], pdu) || pdu.empty()) {
            std::fprintf(stderr, "not hexadecimal: %s\n", argv[i]);
            return 2;
        }
        const int id = (firstId + sent) & 0xffff;
        const int length = static_cast<int>(pdu.size()) + 1;
        const std::uint8_t header[] = {static_cast<std::uint8_t>(id >> 8),
                                       static_cast<std::uint8_t>(id & 0xff),
                                       0,
                                       0,
                                       static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length & 0xff),
                                       static_cast<std::uint8_t>(unit)};
        all.insert(all.end(), header, header + sizeof header);
        all.insert(all.end(), pdu.begin(), pdu.end());
    }
    // All requests in one go, before any answer is read.
    const int fd = modbus_get_socket(ctx);
    for (std::size_t at = 0; at < all.size();) {
        const ssize_t n = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            std::fprintf(stderr, "cannot send: %s\n", std::strerror(errno));
            return 1;
        }
        at += static_cast<std::size_t>(n);
    }
    int answered = 0;
    std::uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
    for (; answered < sent; ++answered) {
        const int n = modbus_receive_confirmation(ctx, rsp);
        if (n < 8) {
            std::fprintf(stderr, "no answer: %s\n", modbus_strerror(errno));
            break;
        }
        std::printf("%d ", rsp[0] << 8 | rsp[1]);
        for (int k = 7; k < n; ++k) {
            std::printf("%02x", rsp[k]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return answered == sent ? 0 : 1;
}
