// libFuzzer target: vCards read from whatever bytes arrive.
#include "platform/addressbook/VCard.h"

#include <QBuffer>
#include <QByteArray>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    std::vector<vx::addressbook::Contact> out;
    vx::addressbook::readVCards(buffer, out);
    for (const auto& c : out)
        if (c.address.isEmpty())
            __builtin_trap(); // an empty address is never handed out
    return 0;
}
