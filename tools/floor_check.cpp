// The entry of a floor check: the folder's whole library is linked in beside it, and nothing is run.
int main() { return 0; }
