// The whole archive of one layer is linked into this program against the
// layers below it only; it links when no object calls a layer above.
int main() {
    return 0;
}
