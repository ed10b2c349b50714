// The queue steps of a backend without a queue model (headless): each carried out whole on the
// user-interface thread, on the list itself.
#include "ui/queue_model.h"
#include "ui/ui.h"

namespace ui {

int QueueTakeFirst(Handle list, char* buf, std::size_t cap) { return TakeFirstOnUi(list, buf, cap); }

void QueuePutFirst(Handle list, const char* texts, int count) { PutFirstOnUi(list, texts, count); }

}  // namespace ui
