// enhanced_flv INPUT OUTPUT: the video and audio packets of INPUT (a container libavformat
// reads) as an Enhanced RTMP FLV, video under its FourCC.
#include "FlvWriter.h"

#include <cstdio>

int main(int argc, char **argv) {
    using namespace kelvara::test;
    if (argc != 3) {
        std::fprintf(stderr, "usage: enhanced_flv INPUT OUTPUT\n");
        return 2;
    }
    const std::vector<FlvTag> tags = TagsFromContainer(argv[1], VideoHeader::Enhanced);
    if (tags.empty() || !WriteFlv(argv[2], tags)) {
        std::fprintf(stderr, "enhanced_flv: cannot make %s from %s\n", argv[2], argv[1]);
        return 1;
    }
    return 0;
}
