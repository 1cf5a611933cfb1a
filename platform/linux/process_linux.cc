// Filled in with the child-process layer.
