// Variant strap reads. The PEI read is wired to the pad configuration once the
// GPIO services exist; until then it reports strap 0.
#include "pei/board_info_ppi.h"

UINT8 EFIAPI GetVariantStrap() { return 0; }
