// orvanta-transcode SOURCE DESTINATION: writes SOURCE's first audio stream to DESTINATION as a mono MP3. On failure
// the reason goes to standard error and the exit status is 1.
#include <cstdio>
#include <exception>

#include "platform/mp3_encoder.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: orvanta-transcode SOURCE DESTINATION\n", stderr);
        return 2;
    }
    try {
        orvanta::audio::encode_mp3(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::fputs(error.what(), stderr);
        return 1;
    }
    return 0;
}
