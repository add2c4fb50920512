// Test-only declarations, from Apple's public Dispatch documentation.
#pragma once

#include <stdint.h>

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef dispatch_queue_t dispatch_queue_global_t;
typedef void (*dispatch_function_t)(void*);

#define QOS_CLASS_DEFAULT 0x15

extern "C" {
dispatch_queue_global_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
}
