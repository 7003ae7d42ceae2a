// A file of the net floor that calls the item analysis of the floor above. The
// layer check must refuse to link it (see src/CMakeLists.txt); if it ever links,
// the floors no longer hold in the build.
#include "lookup/item_page.h"

namespace kelvora {

ResultRow LayerProbe() { return AnalyseItemPage("http://127.0.0.1/", false); }

}  // namespace kelvora
