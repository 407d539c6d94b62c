#include <pthread.h>
#include <pthread/qos.h>

#include "platform/thread_class.h"

namespace velmorant::platform {

void makeCurrentThreadBackground() { (void)::pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0); }

}  // namespace velmorant::platform
