#pragma once

// The asynchronous runtime and primitives of the core library. All primitives are safe to use from
// several io threads at once, never hold a lock across a co_await, and complete their waiters on
// the waiters' own executors. A primitive must outlive the coroutines waiting on it and be
// destroyed while their io_context still exists (see Runtime::stop()).

#include <vk/core/async_common.hpp>
#include <vk/core/async_gate.hpp>
#include <vk/core/async_one_shot.hpp>
#include <vk/core/async_queue.hpp>
#include <vk/core/async_runtime.hpp>
#include <vk/core/async_semaphore.hpp>
#include <vk/core/async_timeout.hpp>
