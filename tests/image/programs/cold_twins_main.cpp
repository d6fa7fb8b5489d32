// Calls fa and fb so that both are linked in, and exits with 0 when their sum is positive.
int fa(int x);
int fb(int x);

int main(int argc, char**) { return fa(argc) + fb(argc) > 0 ? 0 : 1; }
