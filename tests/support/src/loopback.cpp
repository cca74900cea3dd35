#include <vk/test/loopback.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vk::test {

LoopbackTest::LoopbackTest() : m_runtime(std::make_unique<core::Runtime>()) { }

LoopbackTest::~LoopbackTest() = default;

void LoopbackTest::abandon_runtime()
{
    m_runtime->stop();
    m_runtime->join();
    // Leaked on purpose: destroying it would destroy the stuck coroutines, whose frames may refer
    // to the test's locals and to primitives that are about to be destroyed.
    [[maybe_unused]] auto* abandoned = m_runtime.release();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(abandoned);
#endif
    m_runtime = std::make_unique<core::Runtime>(1, 1);
}

} // namespace vk::test
