// The flash partitions "/dev/mtd0" to "/dev/mtd7": each node is a plain file below dev/ that holds
// the partition's image, as the controller's dd (a program of its own, outside the simulator)
// reads it. No driver serves them: the library never opens them itself, and every reader sees the
// image's bytes. A partition the board lacks is a node that is absent (Board::remove_node).
#include "devices/gather.h"

#include "core/device.h"

#include <cstdio>
#include <string>

namespace fwsim::mtd {
namespace {

void create(Board& board)
{
    for (int n = 0; n < kPartitions; ++n)
        write_text_atomic(image_path(board, n), factory_image(n));
}

RegisterBoardFiles registered(create);

} // namespace

std::string image_path(const Board& board, int partition)
{
    return board.node_path("mtd" + std::to_string(partition));
}

std::string factory_image(int partition)
{
    std::string image;
    const std::size_t size = 4096u * static_cast<std::size_t>(partition + 1);
    char line[32];
    while (image.size() < size) {
        std::snprintf(line, sizeof line, "mtd%d %08zX\n", partition, image.size());
        image += line;
    }
    image.resize(size);
    return image;
}

} // namespace fwsim::mtd
