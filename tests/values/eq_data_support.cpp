/*
 * Builds values by hand in a block whose arrays and texts are owned by `memory`, so the block's
 * pointers hold only while its Lent lives.
 */
#include "eq_data_support.h"

#include <cstring>

Lent::Lent(int type)
{
    std::memset(&block, 0, sizeof block);
    block.data.type = type;
}

char* Lent::bytes(const void* p, std::size_t n)
{
    memory.push_back(std::make_unique<char[]>(n));
    if (n != 0)
        std::memcpy(memory.back().get(), p, n);
    return memory.back().get();
}

varim::BoundedArray<char> Lent::text(std::string_view s, std::uint32_t count)
{
    std::string stored(s);
    // Zeros are only added: "abc" with count 2 keeps 3 bytes behind a count of 2.
    if (stored.size() < count)
        stored.resize(count, '\0');
    return {count, bytes(stored.data(), stored.size())};
}

varim::BoundedArray<char> Lent::text(std::string_view s)
{
    return text(s, static_cast<std::uint32_t>(s.size()));
}

std::unique_ptr<varim::EqData> Lent::value()
{
    varim::EqData view(&block, true);
    auto v = std::make_unique<varim::EqData>();
    v->copy_from(&view);
    return v;
}
