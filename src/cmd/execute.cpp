/*
 * Turns the command line into one call: Verify, GenIntermediateCert, GenRoot or, without a
 * subcommand, Run with the config path. Options are bound to local variables, so parsing fills
 * them in and the dispatch after it only passes them on. The deepest command given decides both
 * what runs and whose help is shown. Parse errors and command errors end in the same function,
 * which prints the text with that command's usage and yields status 1.
 */
#include "cmd/execute.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <sstream>

#include "cmd/certs.hpp"
#include "cmd/run.hpp"

namespace tavri::cmd {
namespace {

// Prints a command's long help above its usage; listings keep the short help.
class Formatter : public CLI::Formatter {
 public:
  // Keyed by the address of the command, so the entries are valid only while the command tree
  // exists. A command without an entry gets the library's own description.
  std::map<const CLI::App*, std::string> long_help;

  std::string make_description(const CLI::App* app) const override {
    auto it = long_help.find(app);
    if (it == long_help.end()) return CLI::Formatter::make_description(app);
    return it->second + "\n\n";
  }
};

const CLI::App* selected(const CLI::App& root) {
  const CLI::App* cur = &root;
  // Without arguments, get_subcommands returns the subcommands found while parsing, not all that
  // are defined. For "certs intermediate" the loop goes from the root to certs, then to
  // intermediate, and stops there.
  for (bool descended = true; descended;) {
    descended = false;
    for (const CLI::App* sub : cur->get_subcommands()) {
      cur = sub;
      descended = true;
      break;
    }
  }
  return cur;
}

// Help of a command, its usage line naming the whole command path.
std::string helpOf(const CLI::App& cmd) {
  // Collects the parents only, as help adds the command's own name. For intermediate the path
  // grows from "certs" to "tavri-play certs"; for the root it stays empty.
  std::string path;
  for (const CLI::App* p = cmd.get_parent(); p; p = p->get_parent()) {
    path = path.empty() ? p->get_name() : p->get_name() + " " + path;
  }
  return cmd.help(path);
}

int fail(const CLI::App& cmd, const std::string& text) {
  std::cerr << "Error: " << text << "\n" << helpOf(cmd) << std::flush;
  return 1;
}

}  // namespace

int Execute(int argc, char** argv) {
  CLI::App root{"", "tavri-play"};
  auto formatter = std::make_shared<Formatter>();
  // Subcommands take over their parent's formatter when they are created, so this must come before
  // the first add_subcommand. The object is shared, so long_help can still be filled in later.
  root.formatter(formatter);

  std::string cfg_file = "./configs/config.json";
  root.add_option("-c,--config", cfg_file, "Config file")->capture_default_str();

  CertFlags cert;
  // The defaults must be set before the options are added, because capture_default_str records the
  // value at that moment for the help text.
  cert.common_name = "tavri-play.local";
  cert.organization = "Quellon Inc.";
  cert.country = "US";
  std::string out_dir = "dev/certs";

  CLI::App* certs = root.add_subcommand("certs", "Generate required root cert-key pairings for tavri-play");
  // Options unknown to a subcommand are handed to its parent. This lets "certs intermediate --days
  // 30" set the option defined on certs.
  certs->fallthrough();
  formatter->long_help[certs] =
      "This command enables generation of root or intermediate cert/key pairs.\n"
      "Root command without any args creates a new root cert/key pair with default flag params,\n"
      "but will not overwrite and existing root cert/key pair.";
  certs->add_option("-o,--out", out_dir, "Destination directory to put key pairings.")->capture_default_str();
  certs->add_option("--cn", cert.common_name, "Common Name for the subject")->capture_default_str();
  certs->add_option("--org", cert.organization, "Organization name for the Subject")->capture_default_str();
  certs->add_option("--country", cert.country, "Country name for the Subject")->capture_default_str();
  certs->add_option("-d,--days", cert.expiry_days, "Validity period (days)")->capture_default_str();

  std::string root_key, root_cert, name;
  std::vector<std::string> dns;
  bool client = false;
  CLI::App* intermediate = certs->add_subcommand(
      "intermediate", "Generate an intermediate cert-key pair with a designated root cert/key");
  intermediate->fallthrough();
  formatter->long_help[intermediate] =
      "output name and target root key & certs need to be given via cmd flags.\n"
      "\tdesignated root cert will be chained to the output cert file.\n";
  intermediate->add_option("--rootkey", root_key, "The parent root key to use");
  intermediate->add_option("--rootcert", root_cert, "The parent root cert to use");
  intermediate->add_option("-n,--name", name, "Name of the outgoing cert/key file");
  intermediate->add_flag("--client", client, "Whether the desire key-pair is for client usage or not");
  // Each --dns takes exactly one value and repeats add up: "--dns a --dns b" gives {a, b}. A plain
  // vector option would also swallow the arguments that follow it.
  intermediate->add_option("--dns", dns, "DNS host names to allow for connection")
      ->type_size(1)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  intermediate->add_flag(
      "--ca", cert.ca,
      "Issue a CA certificate allowed to sign other certificates. Off by default: a shipped key "
      "that can sign is a key that can forge, so only pairs that actually issue certs "
      "(intermediate, mqtt) may set this");

  std::string verify_key, verify_cert;
  CLI::App* verify = certs->add_subcommand("verify", "verify the modulus of a given cert/key pair");
  verify->fallthrough();
  verify->add_option("--key", verify_key, "Key file to compare");
  verify->add_option("--cert", verify_cert, "Cert file to compare");

  // CallForHelp derives from ParseError, so its handler must come first. Otherwise a request for
  // help would be printed as an error with status 1.
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << helpOf(*selected(root)) << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    return fail(*selected(root), e.what());
  }

  Error err;
  const CLI::App* cmd = selected(root);
  // cmd is compared by address with the commands created above. Only the root is left for the last
  // branch.
  if (cmd == verify) {
    if (verify_key.empty() || verify_cert.empty()) {
      err = Error::New("must specify key and cert file to compare");
    } else {
      err = Verify(verify_key, verify_cert, std::cout);
    }
  } else if (cmd == intermediate) {
    err = GenIntermediateCert(root_key, root_cert, out_dir, name, dns, client, cert, std::cout);
  } else if (cmd == certs) {
    err = GenRoot(out_dir, cert, std::cout);
  } else {
    err = Run(cfg_file);
  }
  return err ? fail(*cmd, err.Text()) : 0;
}

}  // namespace tavri::cmd
