// Returns the constant 1, using no input or shared state.
int Placeholder_Value() { return 1; }
