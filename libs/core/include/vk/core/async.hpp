#pragma once

// The asynchronous runtime and primitives of the core library. All primitives are safe to use from
// several io threads at once, never hold a lock across a co_await, and complete their waiters on
// the waiters' own executors. A primitive must outlive the coroutines waiting on it and be
// destroyed while their io_context still exists (see Runtime::stop()).
//
// g++ 12 may destroy a temporary of a co_await operand twice: an aggregate written in braces, a
// closure with owning captures, the value of a defaulted parameter. So a coroutine never takes a
// defaulted parameter of a non-trivial type (offer an overload without it, or have callers pass a
// named value), and what goes into a co_await is named first.

#include <vk/core/async_common.hpp>
#include <vk/core/async_gate.hpp>
#include <vk/core/async_one_shot.hpp>
#include <vk/core/async_queue.hpp>
#include <vk/core/async_runtime.hpp>
#include <vk/core/async_semaphore.hpp>
#include <vk/core/async_timeout.hpp>
