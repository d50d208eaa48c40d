// The vendor's helper library, which the signing library only loads: it has
// nothing of its own to offer here.
