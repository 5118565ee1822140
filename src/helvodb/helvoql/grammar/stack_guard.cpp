/*
 * Asks pthreads once per thread for the low end of its stack.
 */
#include "helvodb/helvoql/grammar/stack_guard.h"

#include <pthread.h>

namespace helvodb::helvoql {
namespace {

std::uintptr_t ask_stack_low() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const int rc = pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  // Answering 0 makes `remaining_stack` report SIZE_MAX, so the parser's stack check then never
  // trips.
  if (rc != 0 || low == nullptr || size == 0) return 0;
  return reinterpret_cast<std::uintptr_t>(low);
}

}  // namespace

std::uintptr_t thread_stack_low() {
  thread_local const std::uintptr_t low = ask_stack_low();
  return low;
}

}  // namespace helvodb::helvoql
