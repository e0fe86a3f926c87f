// The simulated Mac reading a backed-up image through the whole read path:
// the simulated NAS serves a generated image, the image reader pipeline
// answers the kernel extension's reads, and the fake tools read the kernel's
// disk through its NBD export. diskutil shows the image's layout, the inner
// image attaches, asr copies volumes byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/connection/connection-manager.h"
#include "pipeline/std/pipeline.h"
#include "recovery-service/cmd-utils/cmd-utils.h"
#include "recovery-service/kext/iocontroller.h"
#include "recovery-service/kext/tests/kext-test-support.h"
#include "recovery-service/pipeline/recovery-analyze-worker.h"
#include "recovery-service/pipeline/recovery-iocall-worker.h"
#include "recovery-service/pipeline/recovery-rw-worker.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/backup-gen/backup-gen.h"
#include "testbed/nas/image-service.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/support/cert-environment.h"
#include "testbed/support/nas-account.h"

namespace {

// Takes one generated backup image all the way from the simulated NAS to a restored volume and
// compares the bytes at the end. SetUp writes the backup, serves its image and adds an empty
// target container to the state. addDevice then creates the kernel device and starts the three
// pipeline stages that answer its reads, which must be running before a tool reads the disk. The
// test runs once per layout, and beforeKernelStops takes everything down in reverse. The
// certificate environment is registered here because the NAS needs its files in SetUp.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new testbed::CertEnvironment("sim-kernel-disk-test"));

// Describes one container of 10737418240 bytes (10 GiB) whose volume group has a System volume of
// 1 MiB with a snapshot and a Data volume of 3 MiB. The flag is pasted in as a JSON word.
Json::Value description(bool apfsOnly) {
    Json::Value d;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(std::string(R"({"apfs_only": )") + (apfsOnly ? "true" : "false") + R"(,
      "containers": [{"uuid": "A0000000-0000-4000-8000-000000000001", "size": 10737418240,
         "volume_groups": [{"uuid": "C0000000-0000-4000-8000-000000000001", "volumes": [
           {"name": "Old System", "uuid": "B0000000-0000-4000-8000-000000000001", "role": "System",
            "size": 1048576, "snapshot": "com.apple.os.update-AB"},
           {"name": "Old Data", "uuid": "B0000000-0000-4000-8000-000000000002", "role": "Data", "size": 3145728}]}]}]})");
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(Json::parseFromStream(b, in, &d, &errors)) << errors;
    return d;
}

// Reads in binary mode and holds the whole file in memory, which suits volumes of a few MiB.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parameter picks the layout: true puts the APFS container directly on the kernel disk, false
// puts it in an image file on the disk's second partition.
class SimKernelDisk : public kexttest::SimKernelFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        kexttest::SimKernelFixture::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function, so it must be asked for
        // here before its results are used.
        if (HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(testbed::writeBackup(description(GetParam()), 4, m_root + "/backup", m_backup, error)) << error;
        m_image = m_backup.backup["images"][0];
        // The used ranges go to the NAS together with the file, as offset and length in bytes.
        std::vector<testbed::ImageRange> used;
        for (const Json::Value& r : m_image["used"])
            used.push_back({r["offset"].asUInt64(), r["length"].asUInt64()});
        testbed::NasImage served = testbed::NasImage::File(m_image["file"].asString());
        served.used = used;
        testbed::SimNas::Options options;
        options.cert_path = testbed::CertEnvironment::certs->localhost.cert_path;
        options.key_path = testbed::CertEnvironment::certs->localhost.key_path;
        m_nas = std::make_unique<testbed::SimNas>(options);
        // The service offers the image under the name that the context and the kernel device are
        // given too; the three must agree.
        m_images = testbed::ImageService::install(*m_nas, {{m_image["name"].asString(), served}});
        ASSERT_EQ(m_nas->start(), 0);
        // The port is read after start() has succeeded.
        testbed::useSimulatedNas(m_nas->port());
        RecoveryDataManager& data = RecoveryDataManager::getInstance();
        // This object is shared by the whole process, so what the previous layout left is cleared
        // before the new values are set.
        data.resetRestoreData();
        data.setRunningTaskId(9);
        data.setEncryptedTransfer(true);
        m_context = RecoveryContext::create();
        m_context->setImageName(m_image["name"].asString());
        // Has to match the container size in description(), as does the size given to addDevice.
        m_context->setSourceContainerSize(10737418240ull);
        // The target Mac's container with an empty volume to restore onto.
        Json::Value s = load();
        Json::Value target;
        target["reference"] = "disk20";
        target["uuid"] = "E0000000-0000-4000-8000-000000000001";
        // 100 << 30 is 100 GiB, ten times the source container, with 90 GiB of it free.
        target["capacity_ceiling"] = Json::UInt64(100ull << 30);
        target["capacity_free"] = Json::UInt64(90ull << 30);
        Json::Value volume;
        volume["identifier"] = "disk20s1";
        volume["name"] = "Target";
        volume["uuid"] = "E0000000-0000-4000-8000-000000000011";
        target["volumes"].append(volume);
        s["containers"].append(target);
        // The state was loaded as a copy, so the new container counts only once the whole file is
        // written back.
        std::ofstream(m_statePath) << s.toStyledString();
    }
    // The order matters: the pipeline ends first because its stages call the controller, then the
    // controller closes, and the NAS that served the reads stops after both.
    void beforeKernelStops() override {
        // Empty when the test failed before addDevice got as far as the pipeline.
        if (m_manager) {
            m_manager->setAbort();
            // EXPECT lets the rest of the cleanup run even if the pipeline does not finish within
            // 30 seconds.
            EXPECT_TRUE(testbed::waitUntil([&] { return m_manager->isFinished(); }, std::chrono::milliseconds(30000)));
            // The manager goes before the stages because it was given plain pointers to them.
            m_manager.reset();
            m_stages.clear();
        }
        m_controller.close();
        if (m_nas) m_nas->stop();
        ConnectionManager::getInstance().clearConnectionInfo();
        RecoveryDataManager::getInstance().resetRestoreData();
    }
    // Adds the image's device as the engine does and starts the pipeline that answers its reads.
    std::string addDevice() {
        loadKext();
        EXPECT_EQ(m_controller.prepareKext(IOConnect::kBundleV2, kextBundle()), 0);
        EXPECT_EQ(m_controller.init(m_ws, false), 0);
        KextDevice* device =
            m_controller.addDevice(m_image["name"].asString(), containerSizeToDiskSize(10737418240ull), true);
        // The empty name tells the test that no device was created; it checks this before going
        // on.
        if (!device) return "";
        m_deviceId = device->getDeviceId();
        // The stages keep this plain pointer, so the controller must stay in place as long as they
        // exist.
        auto* c = &m_controller;
        // The stages are pushed in the order a read passes them: take requests from the kernel,
        // analyse them against the image size, then hand the data back through setReadResponse.
        m_stages.push_back(std::make_unique<RecoveryIOCallWorker>(
            m_context, [c](char** block, uint64_t* length) { return c->popRequests(block, length); }));
        m_stages.push_back(std::make_unique<RecoveryAnalyzeWorker>(
            m_context, [c](int id, uint64_t& size) { return c->getImageSize(id, size); }));
        m_stages.push_back(std::make_unique<RecoveryRwWorker>(
            m_context, nullptr,
            [c](int id, char* record, uint64_t length) { return c->setReadResponse(id, record, length); }));
        m_manager = std::make_unique<PipelineManager>();
        for (auto& s : m_stages)
            m_manager->pushWorker(s.get());
        m_manager->setProcessingObjectMax(5);
        m_manager->process();
        // The full name under which the test looks for the disk in the simulated Mac's state.
        return "TarvDisk " + device->getMediaName() + " Media";
    }
    // The value of `key` in the first dict of the plist text that has it (good enough for these answers).
    static std::string plistValue(const std::string& xml, const std::string& key, size_t from = 0) {
        const size_t at = xml.find("<key>" + key + "</key>", from);
        if (at == std::string::npos) return "";
        // The 11 is the length of "<key>" plus "</key>". In "<key>A</key><string>x</string>" the
        // search starts at 12, the value's tag closes at 19, and the text from 20 to the next '<'
        // is "x".
        const size_t open = xml.find('>', xml.find('<', at + key.size() + 11)) + 1;
        return xml.substr(open, xml.find('<', open) - open);
    }

    testbed::BackupOutput m_backup;
    Json::Value m_image;
    // Stays -1 until addDevice has a device; the test needs it for the removal.
    int m_deviceId = -1;
    IOController m_controller;
    std::unique_ptr<testbed::SimNas> m_nas;
    std::shared_ptr<testbed::ImageService> m_images;
    std::shared_ptr<RecoveryContext> m_context;
    std::vector<std::unique_ptr<PipelineWorker>> m_stages;
    // Declared after the stages so that it is destroyed before them.
    std::unique_ptr<PipelineManager> m_manager;
};

TEST_P(SimKernelDisk, LayoutInnerImageAndAsrCopyThroughTheKernelDisk) {
    const std::string media = addDevice();
    ASSERT_FALSE(media.empty());
    const Json::Value disk = diskNamed(media);
    ASSERT_FALSE(disk.isNull()) << load().toStyledString();
    const std::string id = disk["identifier"].asString();
    std::string out;
    ASSERT_EQ(kexttest::run("diskutil info -plist " + id, out), 0) << out;
    EXPECT_EQ(plistValue(out, "MediaName"), media);

    // The disk that holds the APFS container: the kernel disk itself, or the attached inner image
    // once the block below has run.
    std::string attached = id;
    if (!GetParam()) {
        // The inner image is a file on the second partition, so that partition must be mounted
        // before the file can be attached.
        ASSERT_EQ(kexttest::run("diskutil mount " + id + "s2", out), 0) << out << load().toStyledString();
        ASSERT_EQ(kexttest::run("diskutil info -plist " + id + "s2", out), 0) << out;
        const std::string inner = plistValue(out, "MountPoint") + "/tarv_img";
        ASSERT_TRUE(std::filesystem::is_regular_file(inner)) << inner;
        ASSERT_EQ(kexttest::run(
                      "hdiutil attach -imagekey diskimage-class=CRawDiskImage -nomount '" + inner + "' -plist", out),
                  0)
            << out;
        // Cuts off the five characters of "/dev/", so that "/dev/disk5" compares with the plain
        // "disk5" used elsewhere.
        attached = plistValue(out, "dev-entry").substr(5);
    }
    // The container whose physical store is the attached disk, as the engine looks it up: again
    // until the disk's first bytes have come through the read path (a loaded machine may take
    // longer than one look allows).
    size_t store = std::string::npos;
    ASSERT_TRUE(testbed::waitUntil(
        [&] {
            if (kexttest::run("diskutil apfs list -plist", out) != 0) return false;
            store = out.find("<string>" + attached + "</string>");
            return store != std::string::npos;
        },
        std::chrono::milliseconds(60000)))
        << out;
    // The target container is in the listing too, so the search goes backwards from the physical
    // store to the nearest container UUID, and the values after it belong to the same container.
    const size_t dict = out.rfind("<key>APFSContainerUUID</key>", store);
    EXPECT_EQ(plistValue(out, "APFSContainerUUID", dict), "A0000000-0000-4000-8000-000000000001");
    const std::string ref = plistValue(out, "ContainerReference", dict);
    ASSERT_FALSE(ref.empty());
    // The first volume is the System one, which carries the snapshot that the restore below names.
    ASSERT_EQ(kexttest::run("diskutil apfs listSnapshots -plist " + ref + "s1", out), 0) << out;
    EXPECT_NE(out.find("com.apple.os.update-AB"), std::string::npos) << out;

    ASSERT_EQ(
        kexttest::run("asr restore --source '/dev/" + ref +
                          "s1' --target '/dev/disk20s1' --toSnapshot "
                          "'com.apple.os.update-AB' --erase --noprompt --puppetstring --no-bless --no-personalization",
                      out, 120),
        0)
        << out;
    const Json::Value s = load();
    const Json::Value& copied = s["asr_restores"][0]["volumes"];
    // The command names just the System volume, but the Data volume of its group must be copied
    // with it.
    ASSERT_EQ(copied.size(), 2u) << s.toStyledString();
    for (const Json::Value& v : copied) {
        // The generator's own copy of each volume's content, named by the UUID of the source
        // volume.
        const std::string expected = m_root + "/backup/expected/" + v["source_uuid"].asString() + ".bin";
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
        EXPECT_TRUE(fileBytes(v["backing_file"].asString()) == fileBytes(expected))
            << v["backing_file"].asString() << " differs from " << expected;
    }
    // An empty status means that the pipeline recorded no error during all these reads.
    EXPECT_EQ(m_context->getStatus(), "");

    // The device's removal takes its layout along.
    if (!GetParam()) {
        // The inner image is detached first because its file lies on a mounted partition of the
        // disk that is unmounted next.
        ASSERT_EQ(kexttest::run("hdiutil detach " + attached, out), 0) << out;
    }
    ASSERT_EQ(kexttest::run("diskutil unmountDisk " + id, out), 0) << out;
    ASSERT_EQ(m_controller.setDeviceDummy(m_deviceId), 0);
    ASSERT_EQ(m_controller.removeDevice(m_deviceId), 0);
    // The disk's entry may vanish a moment after the removal call returns, hence the wait before
    // the listing is checked.
    ASSERT_TRUE(testbed::waitUntil([&] { return diskNamed(media).isNull(); }, std::chrono::milliseconds(10000)));
    ASSERT_EQ(kexttest::run("diskutil apfs list -plist", out), 0) << out;
    EXPECT_EQ(out.find("A0000000-0000-4000-8000-000000000001"), std::string::npos) << out;
}

// Runs the same test for both layouts; the function gives each a readable name instead of a
// number.
INSTANTIATE_TEST_SUITE_P(Layouts, SimKernelDisk, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ApfsOnly" : "InnerImage"; });

}  // namespace
