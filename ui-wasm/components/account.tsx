// The account sign-in card, shown where a feature needs an account and
// nobody is signed in. Signing in itself arrives with the account service;
// until then the card says what is needed and that it cannot be done here yet.
export function AccountSignIn() {
  return (
    <section class="account-signin" aria-labelledby="account-signin-title">
      <h3 id="account-signin-title" class="account-signin-title">
        Sign in or create an Halvik account
      </h3>
      <p class="muted account-signin-sub">One account for every Halvik app.</p>
      <p class="account-signin-later">Signing in isn't available in this version of Quaverly yet.</p>
    </section>
  );
}
