// The second yardstick of the start-up benchmark: the bare frame after what
// the client must do on the network side before its first window, and nothing
// else: libcurl with OpenSSL loaded and initialised, one AES-ECB block through
// OpenSSL's EVP layer (the client's request key), and one HTTPS POST to
// $KESTRIX_BASE_API/manage/get_config that the benchmark points at a port that
// refuses. What the client costs beyond this frame is the client's own.

#include <curl/curl.h>
#include <openssl/evp.h>
#include <wx/app.h>
#include <wx/frame.h>

#include <cstdlib>
#include <string>

namespace {

void encryptOneBlock() {
    const unsigned char key[16] = {};
    const unsigned char block[16] = {};
    unsigned char out[32];
    int length = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_EncryptUpdate(context, out, &length, block, sizeof block);
    EVP_CIPHER_CTX_free(context);
}

void requestConfiguration() {
    const char* base = std::getenv("KESTRIX_BASE_API");
    const std::string url =
        std::string(base ? base : "https://127.0.0.1:1/v2") + "/manage/get_config";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "{\"package_id\": \"bench\"}");
    curl_easy_perform(handle);
    curl_easy_cleanup(handle);
}

}  // namespace

class BareRequestApp : public wxApp {
public:
    bool OnInit() override {
        auto* frame =
            new wxFrame(nullptr, wxID_ANY, "BareFrameRequest", wxDefaultPosition, wxSize(300, 500));
        frame->Show();
        return true;
    }
};

wxIMPLEMENT_APP_NO_MAIN(BareRequestApp);

int main(int argc, char** argv) {
    encryptOneBlock();
    requestConfiguration();
    return wxEntry(argc, argv);
}
