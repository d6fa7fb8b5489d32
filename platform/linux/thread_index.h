// Which thread of the layer's creation the caller is (0 when the layer did not
// create it), for the fault seam.
#pragma once

namespace platform {

unsigned current_thread_index();

}  // namespace platform
