/*
 * Keeps commands in buckets indexed by name length. Pointers from find() and views from names()
 * refer into those buckets, and a later add() can move them, so register everything first.
 */
#include "dispatch/command_table.hpp"

#include <stdexcept>

namespace vk::desktop {

void CommandTable::add(Command command)
{
    // Runs before any bucket changes, so a refused command leaves the table as it was.
    if (command.name.empty() || find(command.name))
        throw std::logic_error("command registered twice or without a name: " + command.name);
    auto const length = command.name.size();
    // In an empty table, a 4-byte name makes five buckets, 0 to 4.
    if (m_by_length.size() <= length)
        m_by_length.resize(length + 1);
    m_by_length[length].push_back(std::move(command));
    ++m_size;
}

Command const* CommandTable::find(std::string_view name) const
{
    if (name.size() >= m_by_length.size())
        return nullptr;
    for (auto const& command : m_by_length[name.size()])
        if (command.name == name)
            return &command;
    return nullptr;
}

std::vector<std::string_view> CommandTable::names() const
{
    std::vector<std::string_view> names;
    for (auto const& bucket : m_by_length)
        for (auto const& command : bucket)
            names.push_back(command.name);
    return names;
}

} // namespace vk::desktop
