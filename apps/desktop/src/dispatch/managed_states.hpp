#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace vk::desktop {

// The registry of managed objects: at most one per type, looked up by type. Entries are only ever
// added, so a reference handed to a command stays valid for as long as the registry lives; every
// call keeps the registry alive through its invocation.
class ManagedStates {
public:
    // Adds the object unless one of its type is already registered; the first one stays.
    template<typename T>
    bool manage(std::shared_ptr<T> state)
    {
        std::unique_lock lock(m_mutex);
        return m_states.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    template<typename T>
    [[nodiscard]] T* find() const
    {
        std::shared_lock lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

} // namespace vk::desktop
